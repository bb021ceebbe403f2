// vesk: the command line, the coding runs, the colour transform and the hierarchical
// chroma coder.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Planes are row-major; their height and width travel beside them, height first.
using BytePlane = std::vector<uint8_t>;     // R, G, B
using SamplePlane = std::vector<int16_t>;   // Y, U, V and the chroma coder's planes

// Size of the image of the current run; each run sets them before use.
extern int32_t image_height;
extern int32_t image_width;
extern int32_t pixel_count;

// Context thresholds learnt anew by every level of the chroma coder before it codes;
// only the first threshold_count (0 to 8) entries are valid.
extern std::array<int32_t, 8> context_thresholds;
extern int32_t threshold_count;

// ---- command line and coding runs ----

// The program's entry: runs the operation of the command line, returns the exit status.
int vesk_main(int argc, char** argv);
void usage(const char* program_name);
// Encodes a PPM into the code file and the three side files; returns the byte total.
int32_t encode_image(const std::string& image_name, const std::string& code_name);
void decode_image(const std::string& code_name, const std::string& image_name);
// Size of the named file in bytes.
int32_t file_size(const std::string& name);

// ---- reversible colour transform ----

// direction 1: R, G, B to Y, U, V; any other value: the inverse. Transforms the first n
// pixels; every plane must hold at least n entries.
void rct_transform(BytePlane& R, BytePlane& G, BytePlane& B, SamplePlane& Y, SamplePlane& U,
                   SamplePlane& V, int32_t n, int32_t direction);
void rct_transform_irrational(BytePlane& R, BytePlane& G, BytePlane& B, SamplePlane& Y,
                              SamplePlane& U, SamplePlane& V, int32_t n, int32_t direction);

// ---- hierarchical chroma coder ----
// (its functions are defined in main.cpp, in the section of the same name)

// Codes a rows x cols chroma plane (only read) at the given level into the open code file
// (and, at the bottom level, into side_file); returns the bytes it caused.
int32_t encode_level(const SamplePlane& plane, std::FILE* code_file, const std::string& side_file,
                     int32_t rows, int32_t cols, int32_t level);
// Fills output (rows x cols entries, allocated by the caller) from the code file and side_file.
void decode_level(std::FILE* code_file, const std::string& side_file, SamplePlane& output,
                  int32_t rows, int32_t cols, int32_t level);
