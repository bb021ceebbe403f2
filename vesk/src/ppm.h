// PPM and 16-bit/8-bit PGM files as vesk writes them, and the squared-error comparison.
//
// The readers accept exactly the writers' header layout: the letters, then width, height
// and maximum value in decimal, each of the three separators a single blank or line feed,
// the maximum value followed by one line feed. No comments, no other white space.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "main.h"

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file by name; a file that cannot be opened ends the run with a message naming it.
FileHandle open_file(const std::string& name, const char* mode);
// Closes a file that was written, ending the run with a message if the data did not reach it.
void close_written_file(FileHandle& file, const std::string& name);

// An output of a run, written beside the file its name leads to (symbolic links followed) and
// renamed over it only when complete, so that a failed run leaves no partial file and an
// earlier file of that name as it was. A fatal stop deletes the unfinished file. A name that
// leads to a device, a pipe, a descriptor of the process (/dev/stdout) or anything else that
// is no plain file is written directly.
struct OutputFile {
  std::string name;       // as given, for messages
  std::string target;     // where the finished file goes
  std::string temporary;  // the file being written; empty when written directly
  FileHandle file;
};

// Opens the output for writing; a file that cannot be created ends the run with a message.
OutputFile create_output_file(const std::string& name);
// Closes the output and puts it in its place.
void finish_output_file(OutputFile& output);

void write_ppm(const std::string& name, int32_t height, int32_t width, const BytePlane& R,
               const BytePlane& G, const BytePlane& B);
// Writes the PPM into an output file that is already open and finishes it.
void write_ppm(OutputFile& output, int32_t height, int32_t width, const BytePlane& R,
               const BytePlane& G, const BytePlane& B);
// Stores sample - offset as a 16-bit two's-complement value, most significant byte first.
void write_pgm16(const std::string& name, int32_t height, int32_t width, const SamplePlane& samples,
                 int32_t offset);
void write_pgm8(const std::string& name, int32_t height, int32_t width, const BytePlane& bytes);

void read_ppm(const std::string& name, int32_t& height, int32_t& width, BytePlane& R, BytePlane& G,
              BytePlane& B);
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
