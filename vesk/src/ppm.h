// PPM and 16-bit/8-bit PGM files as vesk writes them, and the squared-error comparison.
//
// The readers accept exactly the writers' header layout: the letters, then width, height
// and maximum value in decimal, each of the three separators a single blank or line feed,
// the maximum value followed by one line feed. No comments, no other white space, only digits
// in a number, and nothing after the samples.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "main.h"

class OutputFile;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file by name; a file that cannot be opened ends the run with a message naming it.
FileHandle open_file(const std::string& name, const char* mode);
// Closes a file that was written, ending the run with a message if the data did not reach it.
void close_written_file(FileHandle& file, const std::string& name);

void write_ppm(const std::string& name, int32_t height, int32_t width, const BytePlane& R,
               const BytePlane& G, const BytePlane& B);
// Writes the PPM into an output that is already open and commits it; name is the output's
// name for messages.
void write_ppm(OutputFile& output, const std::string& name, int32_t height, int32_t width,
               const BytePlane& R, const BytePlane& G, const BytePlane& B);
// Stores sample - offset as a 16-bit two's-complement value, most significant byte first.
void write_pgm16(const std::string& name, int32_t height, int32_t width, const SamplePlane& samples,
                 int32_t offset);
void write_pgm8(const std::string& name, int32_t height, int32_t width, const BytePlane& bytes);

void read_ppm(const std::string& name, int32_t& height, int32_t& width, BytePlane& R, BytePlane& G,
              BytePlane& B);
// The same from a file already open at its start; name is the file's name for messages.
void read_ppm(std::FILE* file, const std::string& name, int32_t& height, int32_t& width, BytePlane& R,
              BytePlane& G, BytePlane& B);
// Each sample is the file's big-endian value plus offset, modulo 65536.
void read_pgm16(const std::string& name, int32_t& height, int32_t& width, SamplePlane& samples,
                int32_t offset);
// Height and width from the header of a 16-bit PGM file whose length is exactly that of the
// header and its samples; any other file ends the run with a message. Lets a caller check a
// file's size before the samples are read.
void read_pgm16_size(const std::string& name, int32_t& height, int32_t& width);
void read_pgm8(const std::string& name, int32_t& height, int32_t& width, BytePlane& bytes);

// Peak signal-to-noise ratio (peak 255) in decibels, in single precision; +inf when equal.
float psnr_ppm(const std::string& name_a, const std::string& name_b);
float psnr_pgm16(const std::string& name_a, const std::string& name_b, int32_t offset);
