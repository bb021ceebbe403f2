#include "main.h"

#include "fatal.h"

int32_t image_height = 0;
int32_t image_width = 0;
int32_t pixel_count = 0;

std::array<int32_t, 8> context_thresholds{};
int32_t threshold_count = 0;

// ======== command line and coding runs ========

// ======== reversible colour transform ========

// ======== hierarchical chroma coder ========
