// vesk's arithmetic coder: a 32-bit range coder that builds its code in memory, and the
// four probability models it codes bits and symbols with.
//
// A stream in a file is its length N in 7-bit groups (least significant first, bit 7 set
// in every byte but the last) followed by the N code bytes. There is no header and no
// symbol count: the decoder must know how much to decode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Reports an error of the coder or of a model on standard error, framed as
// "\n\n -> Arithmetic coding error: <message>\n Execution terminated!\n", and ends the
// process with status 1.
[[noreturn]] void coder_error(const char* message);

// Reads the length prefix of the stream at the file's position; a file that ends inside it
// is a coder error. A prefix past 32 bits gives UINT64_MAX.
uint64_t read_stream_length(std::FILE* stream);
// Checks, without reading their bytes, that the next count streams of the file lie wholly in
// it and that none is longer than buffer_size; the file is left at its position. A stream that
// does not is the coder error read_code_from_file would report for it. Returns the number of
// bytes that follow the last of them.
uint64_t check_streams(std::FILE* stream, int count, uint32_t buffer_size);

// Bit model with a probability the caller sets; 13-bit probabilities (units of 1/8192).
class FixedBitModel {
 public:
  FixedBitModel();
  // Probability of a 0 bit; refused below 1/8192 (it would leave the 0 bit no room) and
  // outside 0.0001 to 0.9999.
  void set_bit_probability(double p);

 private:
  friend class EntropyCoder;
  uint32_t zero_probability;
};

// Bit model that counts its bits and recomputes its probability at growing intervals.
class AdaptiveBitModel {
 public:
  AdaptiveBitModel();
  void reset();
  // Sets the statistics directly; the caller keeps 1 <= zeros < total <= 8192 and
  // interval >= 1, which keeps the probability between 1 and 8191.
  void set_counts(uint32_t total, uint32_t zeros, uint32_t interval);
  void update();

 private:
  friend class EntropyCoder;
  uint32_t zero_probability;
  uint32_t zero_count;
  uint32_t total_count;
  uint32_t update_interval;
  uint32_t countdown;
};

// Symbol model with a distribution the caller sets; 15-bit cumulative probabilities.
class FixedSymbolModel {
 public:
  FixedSymbolModel() = default;
  // n symbols (2 to 2048); probabilities holds n values, or is null for equal ones.
  void set_symbol_probabilities(uint32_t n, const double* probabilities);

 private:
  friend class EntropyCoder;
  std::vector<uint32_t> cumulative;    // cumulative[k]: probability of the symbols below k
  std::vector<uint32_t> search_table;  // table_size + 2 entries, empty for 16 symbols or fewer
  uint32_t symbol_count = 0;
  uint32_t top_symbol = 0;
  uint32_t table_size = 0;
  uint32_t search_shift = 0;
};

// Symbol model that counts its symbols and recomputes its distribution at growing
// intervals; only the decoder side rebuilds the search table.
class AdaptiveSymbolModel {
 public:
  AdaptiveSymbolModel() = default;
  explicit AdaptiveSymbolModel(uint32_t n);
  // n symbols (2 to 2048); always resets the statistics to uniform.
  void set_symbol_count(uint32_t n);
  void reset();
  void update(bool from_encoder);

 private:
  friend class EntropyCoder;
  std::vector<uint32_t> cumulative;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> search_table;
  uint32_t total_count = 0;
  uint32_t update_interval = 0;
  uint32_t countdown = 0;
  uint32_t symbol_count = 0;
  uint32_t top_symbol = 0;
  uint32_t table_size = 0;
  uint32_t search_shift = 0;
};

class EntropyCoder {
 public:
  EntropyCoder() = default;
  EntropyCoder(uint32_t size, uint8_t* buffer);
  EntropyCoder(const EntropyCoder&) = delete;
  EntropyCoder& operator=(const EntropyCoder&) = delete;

  // Uses the caller's buffer (which must have 16 spare bytes past size) or, with a null
  // buffer, allocates one of size + 16 bytes unless the present one is large enough.
  void set_buffer(uint32_t size, uint8_t* buffer = nullptr);

  // While encoding, a code that outgrows the buffer ends the run with fatal_error(message)
  // instead of the coder error "code buffer overflow", which reads like a damaged stream: the
  // caller knows what grew too large for it.
  void set_overflow_message(const std::string& message);

  void start_encoder();
  void start_decoder();
  // Flushes the code and returns its length in bytes; the code lies at the buffer's start.
  uint32_t stop_encoder();
  void stop_decoder();
  uint32_t code_length() const;

  // Stops the encoder and writes the stream into the code file, named `name` in the message
  // that a failed write ends the run with; returns the bytes written, prefix included.
  uint32_t write_code_to_file(std::FILE* stream, const std::string& name);
  // Reads one stream into the buffer and starts the decoder.
  void read_code_from_file(std::FILE* stream);

  // Equiprobable raw bits.
  void encode_bit(uint32_t bit);
  uint32_t decode_bit();
  void encode_bits(uint32_t data, uint32_t bits);
  uint32_t decode_bits(uint32_t bits);

  void encode(uint32_t bit, FixedBitModel& model);
  uint32_t decode(FixedBitModel& model);
  void encode(uint32_t bit, AdaptiveBitModel& model);
  uint32_t decode(AdaptiveBitModel& model);
  void encode(uint32_t symbol, FixedSymbolModel& model);
  uint32_t decode(FixedSymbolModel& model);
  void encode(uint32_t symbol, AdaptiveSymbolModel& model);
  uint32_t decode(AdaptiveSymbolModel& model);

 private:
  enum : uint32_t { idle = 0, encoding = 1, decoding = 2 };

  [[noreturn]] void report_overflow() const;
  void propagate_carry();
  void renormalise_encoder();
  void renormalise_decoder();
  void check_encoding() const;
  void check_decoding() const;
  void encode_with_probability(uint32_t bit, uint32_t zero_probability);
  uint32_t decode_with_probability(uint32_t zero_probability);
  template <typename Model>
  void encode_symbol(uint32_t symbol, const Model& model);
  template <typename Model>
  uint32_t decode_symbol(const Model& model);

  uint8_t* code_buffer = nullptr;
  std::unique_ptr<uint8_t[]> own_buffer;
  uint8_t* code_pointer = nullptr;
  // Encoding: one past the last byte the allocation holds. Decoding: one past the last
  // byte the decoder may take (three past a stream read from a file).
  uint8_t* code_limit = nullptr;
  uint32_t base = 0;
  uint32_t value = 0;
  uint32_t length = 0;
  uint32_t buffer_size = 0;
  uint32_t mode = idle;
  std::string overflow_message;
};
