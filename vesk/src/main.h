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

// Codes a rows x cols chroma plane (only read) at the given level into the open code file of
// that name (and, at the bottom level, into side_file); returns the bytes it caused. A stream
// too long for its code buffer ends the run with a message that names image_name.
int32_t encode_level(const SamplePlane& plane, std::FILE* code_file, const std::string& code_name,
                     const std::string& side_file, int32_t rows, int32_t cols, int32_t level,
                     const std::string& image_name = {});
// Fills output (rows x cols entries, allocated by the caller) from the code file and side_file;
// the bottom level's plane is read from `restored`, the file restore_bottom_plane made, when
// one is named, and is otherwise decoded from side_file by the coder.
void decode_level(std::FILE* code_file, const std::string& side_file, SamplePlane& output,
                  int32_t rows, int32_t cols, int32_t level, const std::string& restored = {});
// Decodes side_file with the coder into the file `restored`, once its size is the one that the
// bottom level of a rows x cols plane coded at level needs; any other size ends the run with a
// message. Lets a decoding check every side file before it allocates its planes.
void restore_bottom_plane(const std::string& side_file, const std::string& restored, int32_t rows,
                          int32_t cols, int32_t level);
// Refuses with a message a side file (open as descriptor) whose code stream declares another
// plane than the bottom level of a rows x cols plane coded at level needs; reads only the
// stream's header, so a decoding checks its side files before it copies them.
void check_side_file_plane(const std::string& side_file, int descriptor, int32_t rows, int32_t cols, int32_t level);

// An a by b plane becomes its b by a transposition, new[j][i] = old[i][j].
void transpose_in_place(SamplePlane& plane, int32_t a, int32_t b);
// The transposition of an a by b plane as a new b by a plane.
SamplePlane transposed_copy(const SamplePlane& plane, int32_t a, int32_t b);

// ---- context thresholds and residual symbols ----

class EntropyCoder;
class AdaptiveSymbolModel;

// Residuals 0, -1, 1, -2, 2, ... of x against p become 0, 1, 2, 3, 4, ...
int32_t map_residual(int32_t x, int32_t p);
// The sample whose residual against p maps to v (v >= 0).
int32_t unmap_residual(int32_t v, int32_t p);
// Codes v >= 0 over the 71 symbols of model: v div 70 escapes (symbol 70), then v mod 70.
void encode_escaped(EntropyCoder& coder, int32_t v, AdaptiveSymbolModel& model);
int32_t decode_escaped(EntropyCoder& coder, AdaptiveSymbolModel& model);
// Context 0 to threshold_count of the pair of samples around an odd sample.
int32_t quantise_context(int32_t a, int32_t b);
// Learns context_thresholds from the vertical neighbours of a rows x cols plane; returns
// threshold_count.
int32_t train_context_thresholds(const SamplePlane& plane, int32_t rows, int32_t cols);

// Fixed four-level quantiser of |a - b|: 0 up to 1, 1 up to 2, 2 up to 4, else 3.
int32_t quantise_gradient4(int32_t a, int32_t b);
// The smallest of the first pixel_count entries (at least one).
int32_t min_of(const std::vector<int32_t>& values);
// Replaces prediction by pair_a[0] plus the guide plane's step pair_g[1] - pair_g[0] scaled
// by the least-squares slope over the seven samples of each plane (the two triples and
// pair element 0), when the planes correlate with |r| > 0.9 there.
void ls_predict(const int16_t* first_triple_a, const int16_t* pair_a, const int16_t* second_triple_a,
                const int16_t* first_triple_g, const int16_t* pair_g, const int16_t* second_triple_g,
                int32_t& prediction);
