#include "entropy_coder.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "fatal.h"

namespace {

constexpr uint32_t min_length = 1u << 24;      // renormalise below this interval width
constexpr uint32_t max_buffer_size = 1u << 24;
constexpr uint32_t spare_bytes = 16;           // past buffer_size in every buffer
// A correct decoder takes at most three bytes past the last code byte of its stream.
constexpr uint32_t decoder_overrun = 3;

constexpr uint32_t bit_length_shift = 13;      // bit probabilities in units of 1/8192
constexpr uint32_t bit_count_limit = 1u << 13;
constexpr uint32_t max_bit_interval = 64;

constexpr uint32_t symbol_length_shift = 15;   // cumulative probabilities in units of 1/32768
constexpr uint32_t symbol_count_limit = 1u << 15;
constexpr uint32_t min_symbols = 2;
constexpr uint32_t max_symbols = 2048;
constexpr uint32_t max_symbols_without_table = 16;

// Table intervals and shift for n > 16 symbols: the smallest 2^b (b >= 3) with n <= 2^(b+2).
struct TableShape {
  uint32_t size = 0;
  uint32_t shift = 0;
};

[[nodiscard]] TableShape table_shape(uint32_t n) {
  if (n <= max_symbols_without_table) return {};
  uint32_t b = 3;
  while (n > (1u << (b + 2))) ++b;
  return {1u << b, symbol_length_shift - b};
}

// Entry t (1 <= t <= table_size) becomes the highest symbol whose interval begins below
// t << shift; entries 0 and table_size + 1 bound the search at both ends.
void build_search_table(const std::vector<uint32_t>& cumulative, uint32_t shift,
                        std::vector<uint32_t>& table) {
  const uint32_t n = static_cast<uint32_t>(cumulative.size());
  const uint32_t table_size = static_cast<uint32_t>(table.size()) - 2;
  uint32_t j = 0;
  for (uint32_t k = 0; k < n; ++k) {
    // A fixed distribution may add up to a little over 1; keep its entries inside the table.
    uint32_t w = cumulative[k] >> shift;
    if (w > table_size) w = table_size;
    while (j < w) table[++j] = k - 1;
  }
  table[0] = 0;
  while (j <= table_size) table[++j] = n - 1;
}

// A code file that does not take its bytes (a full device, the file size limit) is the file's
// failure, not the coder's: the message names the file and the system's reason.
[[noreturn]] void code_file_write_failed(const std::string& name) {
  fatal_error("cannot write \"" + name + "\": " + std::strerror(errno));
}

void check_symbol_count(uint32_t n) {
  if (n < min_symbols || n > max_symbols) coder_error("invalid number of data symbols");
}

// Resizes a model's arrays; an allocation failure is the model's error.
void allocate_words(std::vector<uint32_t>& words, uint32_t n) {
  try {
    words.assign(n, 0);
  } catch (const std::bad_alloc&) {
    coder_error("cannot assign model memory");
  }
}

}  // namespace

void coder_error(const char* message) {
  std::fprintf(stderr, "\n\n -> Arithmetic coding error: %s\n Execution terminated!\n", message);
  fatal_exit(1);
}

// ======== models ========

FixedBitModel::FixedBitModel() : zero_probability(1u << (bit_length_shift - 1)) {}

void FixedBitModel::set_bit_probability(double p) {
  if (p < 0.0001 || p > 0.9999) coder_error("invalid bit probability");
  const uint32_t probability = static_cast<uint32_t>(p * (1u << bit_length_shift));
  if (probability == 0) coder_error("invalid bit probability");
  zero_probability = probability;
}

AdaptiveBitModel::AdaptiveBitModel() { reset(); }

void AdaptiveBitModel::reset() {
  zero_count = 1;
  total_count = 2;
  zero_probability = 1u << (bit_length_shift - 1);
  update_interval = 4;
  countdown = 4;
}

void AdaptiveBitModel::set_counts(uint32_t total, uint32_t zeros, uint32_t interval) {
  total_count = total;
  zero_count = zeros;
  zero_probability = ((0x80000000u / total_count) * zero_count) >> 18;
  update_interval = countdown = interval;
}

void AdaptiveBitModel::update() {
  total_count += update_interval;
  if (total_count > bit_count_limit) {
    total_count = (total_count + 1) >> 1;
    zero_count = (zero_count + 1) >> 1;
    if (zero_count == total_count) ++total_count;
  }
  zero_probability = ((0x80000000u / total_count) * zero_count) >> 18;
  update_interval = (5 * update_interval) >> 2;
  if (update_interval > max_bit_interval) update_interval = max_bit_interval;
  countdown = update_interval;
}

void FixedSymbolModel::set_symbol_probabilities(uint32_t n, const double* probabilities) {
  check_symbol_count(n);
  if (n != symbol_count) {
    symbol_count = n;
    top_symbol = n - 1;
    const TableShape shape = table_shape(n);
    table_size = shape.size;
    search_shift = shape.shift;
    allocate_words(cumulative, n);
    allocate_words(search_table, table_size == 0 ? 0 : table_size + 2);
  }
  double sum = 0.0;
  double p = 1.0 / n;
  for (uint32_t k = 0; k < n; ++k) {
    if (probabilities != nullptr) p = probabilities[k];
    if (p < 0.0001 || p > 0.9999) coder_error("invalid symbol probability");
    // Beyond a sum of 1 the value would no longer be a 15-bit probability.
    const double scaled = sum * symbol_count_limit;
    cumulative[k] = scaled < symbol_count_limit ? static_cast<uint32_t>(scaled) : symbol_count_limit;
    sum += p;
  }
  if (table_size != 0) build_search_table(cumulative, search_shift, search_table);
  if (sum < 0.9999 || sum > 1.0001) coder_error("invalid probabilities");
  // Probabilities that reach 1 before the top symbol would leave it an empty interval.
  if (cumulative[top_symbol] >= symbol_count_limit) coder_error("invalid probabilities");
}

AdaptiveSymbolModel::AdaptiveSymbolModel(uint32_t n) { set_symbol_count(n); }

void AdaptiveSymbolModel::set_symbol_count(uint32_t n) {
  check_symbol_count(n);
  if (n != symbol_count) {
    symbol_count = n;
    top_symbol = n - 1;
    const TableShape shape = table_shape(n);
    table_size = shape.size;
    search_shift = shape.shift;
    allocate_words(cumulative, n);
    allocate_words(counts, n);
    allocate_words(search_table, table_size == 0 ? 0 : table_size + 2);
  }
  reset();
}

void AdaptiveSymbolModel::reset() {
  if (symbol_count == 0) return;
  total_count = 0;
  update_interval = symbol_count;
  for (uint32_t& count : counts) count = 1;
  update(false);
  update_interval = countdown = (symbol_count + 6) >> 1;
}

void AdaptiveSymbolModel::update(bool from_encoder) {
  // Exactly update_interval symbols were counted since the last update.
  total_count += update_interval;
  if (total_count > symbol_count_limit) {
    // Halving rounds up, so no symbol loses its interval.
    total_count = 0;
    for (uint32_t& count : counts) {
      count = (count + 1) >> 1;
      total_count += count;
    }
  }
  // scale * running stays below 2^31 because running < total_count.
  const uint32_t scale = 0x80000000u / total_count;
  uint32_t running = 0;
  for (uint32_t k = 0; k < symbol_count; ++k) {
    cumulative[k] = (scale * running) >> 16;
    running += counts[k];
  }
  if (!from_encoder && table_size != 0) build_search_table(cumulative, search_shift, search_table);
  update_interval = (5 * update_interval) >> 2;
  const uint32_t max_interval = 8 * (symbol_count + 6);
  if (update_interval > max_interval) update_interval = max_interval;
  countdown = update_interval;
}

// ======== coder: buffer, start and stop ========

EntropyCoder::EntropyCoder(uint32_t size, uint8_t* buffer) { set_buffer(size, buffer); }

void EntropyCoder::set_buffer(uint32_t size, uint8_t* buffer) {
  if (size < spare_bytes || size > max_buffer_size) coder_error("invalid codec buffer size");
  if (mode != idle) coder_error("cannot set buffer while encoding or decoding");
  if (buffer != nullptr) {
    buffer_size = size;
    code_buffer = buffer;
    own_buffer.reset();
    return;
  }
  if (size <= buffer_size) return;
  buffer_size = size;
  own_buffer.reset();
  own_buffer.reset(new (std::nothrow) uint8_t[size + spare_bytes]);
  if (!own_buffer) coder_error("cannot assign memory for compressed data buffer");
  code_buffer = own_buffer.get();
}

void EntropyCoder::start_encoder() {
  if (mode != idle) coder_error("cannot start encoder");
  if (buffer_size == 0) coder_error("no code buffer set");
  mode = encoding;
  base = 0;
  length = 0xFFFFFFFFu;
  code_pointer = code_buffer;
  code_limit = code_buffer + buffer_size + spare_bytes;
}

void EntropyCoder::start_decoder() {
  if (mode != idle) coder_error("cannot start decoder");
  if (buffer_size == 0) coder_error("no code buffer set");
  mode = decoding;
  length = 0xFFFFFFFFu;
  value = (uint32_t{code_buffer[0]} << 24) | (uint32_t{code_buffer[1]} << 16) |
          (uint32_t{code_buffer[2]} << 8) | uint32_t{code_buffer[3]};
  code_pointer = code_buffer + 3;
  code_limit = code_buffer + buffer_size + spare_bytes;
}

uint32_t EntropyCoder::stop_encoder() {
  if (mode != encoding) coder_error("invalid to stop encoder");
  mode = idle;
  // Move base into the interval far enough that any bytes after the code still decode
  // every coded value: one more byte when the interval is wide, two when it is narrow.
  const uint32_t old_base = base;
  if (length > 2 * min_length) {
    base += min_length;
    length = min_length >> 1;
  } else {
    base += min_length >> 1;
    length = min_length >> 9;
  }
  if (old_base > base) propagate_carry();
  renormalise_encoder();
  return code_length();
}

void EntropyCoder::stop_decoder() {
  if (mode != decoding) coder_error("invalid to stop decoder");
  mode = idle;
}

uint32_t EntropyCoder::code_length() const {
  const uint32_t n = static_cast<uint32_t>(code_pointer - code_buffer);
  if (n > buffer_size) report_overflow();
  return n;
}

void EntropyCoder::set_overflow_message(const std::string& message) { overflow_message = message; }

void EntropyCoder::report_overflow() const {
  if (overflow_message.empty()) coder_error("code buffer overflow");
  fatal_error(overflow_message);
}

// ======== coder: streams in files ========

uint32_t EntropyCoder::write_code_to_file(std::FILE* stream, const std::string& name) {
  const uint32_t n = stop_encoder();
  uint32_t prefix_bytes = 0;
  uint32_t v = n;
  do {
    uint32_t byte = v & 0x7F;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    if (std::fputc(static_cast<int>(byte), stream) == EOF) code_file_write_failed(name);
    ++prefix_bytes;
  } while (v != 0);
  if (std::fwrite(code_buffer, 1, n, stream) != n) code_file_write_failed(name);
  return n + prefix_bytes;
}

uint64_t read_stream_length(std::FILE* stream) {
  // The writer never needs more than four groups; longer prefixes saturate, so that any
  // value past 32 bits ends as an overflow instead of wrapping to a small length.
  uint64_t n = 0;
  uint32_t shift = 0;
  int byte = 0;
  do {
    byte = std::fgetc(stream);
    if (byte == EOF) coder_error("cannot read code from file");
    const uint64_t group = static_cast<uint64_t>(byte & 0x7F);
    if (shift < 32) {
      n |= group << shift;
    } else if (group != 0) {
      n = UINT64_MAX;
    }
    if (shift < 32) shift += 7;
  } while ((byte & 0x80) != 0);
  return n;
}

uint64_t check_streams(std::FILE* stream, int count, uint32_t buffer_size) {
  const long start = std::ftell(stream);
  if (start < 0 || std::fseek(stream, 0, SEEK_END) != 0) coder_error("cannot read code from file");
  const long end = std::ftell(stream);
  if (end < start || std::fseek(stream, start, SEEK_SET) != 0) coder_error("cannot read code from file");
  for (int i = 0; i < count; ++i) {
    const uint64_t n = read_stream_length(stream);
    if (n > buffer_size) coder_error("code buffer overflow");
    const long at = std::ftell(stream);
    if (at < 0 || n > static_cast<uint64_t>(end - at)) coder_error("cannot read code from file");
    if (std::fseek(stream, static_cast<long>(n), SEEK_CUR) != 0) coder_error("cannot read code from file");
  }
  const long last = std::ftell(stream);
  if (last < 0 || std::fseek(stream, start, SEEK_SET) != 0) coder_error("cannot read code from file");
  return static_cast<uint64_t>(end - last);
}

void EntropyCoder::read_code_from_file(std::FILE* stream) {
  const uint64_t n = read_stream_length(stream);
  if (n > buffer_size) coder_error("code buffer overflow");
  const uint32_t code_bytes = static_cast<uint32_t>(n);
  if (code_bytes != 0 && std::fread(code_buffer, 1, code_bytes, stream) != code_bytes) {
    coder_error("cannot read code from file");
  }
  // The decoder looks at up to three bytes after the code (four of a stream too short to
  // hold its first value); give them a defined value.
  if (code_buffer != nullptr) std::memset(code_buffer + code_bytes, 0, decoder_overrun + 1);
  start_decoder();
  code_limit = code_buffer + code_bytes + decoder_overrun;
}

// ======== coder: carry and renormalisation ========

// Called after base wrapped past 2^32. The interval never leaves the one the encoder
// started with, so the carry always ends inside the bytes already written.
void EntropyCoder::propagate_carry() {
  uint8_t* p = code_pointer - 1;
  while (*p == 0xFF) {
    *p = 0;
    --p;
  }
  ++*p;
}

void EntropyCoder::renormalise_encoder() {
  do {
    if (code_pointer == code_limit) report_overflow();
    *code_pointer++ = static_cast<uint8_t>(base >> 24);
    base <<= 8;
    length <<= 8;
  } while (length < min_length);
}

void EntropyCoder::renormalise_decoder() {
  do {
    // Only a damaged stream, or one decoded further than it was coded, gets here.
    if (code_pointer + 1 >= code_limit) coder_error("decoder ran past the end of the code");
    ++code_pointer;
    value = (value << 8) | *code_pointer;
    length <<= 8;
  } while (length < min_length);
}

void EntropyCoder::check_encoding() const {
  if (mode != encoding) coder_error("encoder not initialized");
}

void EntropyCoder::check_decoding() const {
  if (mode != decoding) coder_error("decoder not initialized");
}

// ======== coder: raw bits ========

void EntropyCoder::encode_bit(uint32_t bit) {
  check_encoding();
  const uint32_t old_base = base;
  length >>= 1;
  if (bit != 0) base += length;
  if (old_base > base) propagate_carry();
  if (length < min_length) renormalise_encoder();
}

uint32_t EntropyCoder::decode_bit() {
  check_decoding();
  length >>= 1;
  const uint32_t bit = value >= length ? 1 : 0;
  if (bit != 0) value -= length;
  if (length < min_length) renormalise_decoder();
  return bit;
}

void EntropyCoder::encode_bits(uint32_t data, uint32_t bits) {
  check_encoding();
  if (bits < 1 || bits > 20) coder_error("invalid number of bits");
  if (data >= (1u << bits)) coder_error("invalid data");
  const uint32_t old_base = base;
  length >>= bits;
  base += data * length;
  if (old_base > base) propagate_carry();
  if (length < min_length) renormalise_encoder();
}

uint32_t EntropyCoder::decode_bits(uint32_t bits) {
  check_decoding();
  if (bits < 1 || bits > 20) coder_error("invalid number of bits");
  length >>= bits;
  const uint32_t data = value / length;
  value -= data * length;
  if (length < min_length) renormalise_decoder();
  return data;
}

// ======== coder: bits with models ========

void EntropyCoder::encode_with_probability(uint32_t bit, uint32_t zero_probability) {
  const uint32_t x = zero_probability * (length >> bit_length_shift);
  if (bit == 0) {
    length = x;
  } else {
    const uint32_t old_base = base;
    base += x;
    length -= x;
    if (old_base > base) propagate_carry();
  }
  if (length < min_length) renormalise_encoder();
}

uint32_t EntropyCoder::decode_with_probability(uint32_t zero_probability) {
  const uint32_t x = zero_probability * (length >> bit_length_shift);
  uint32_t bit = 0;
  if (value >= x) {
    bit = 1;
    value -= x;
    length -= x;
  } else {
    length = x;
  }
  if (length < min_length) renormalise_decoder();
  return bit;
}

void EntropyCoder::encode(uint32_t bit, FixedBitModel& model) {
  check_encoding();
  encode_with_probability(bit, model.zero_probability);
}

uint32_t EntropyCoder::decode(FixedBitModel& model) {
  check_decoding();
  return decode_with_probability(model.zero_probability);
}

void EntropyCoder::encode(uint32_t bit, AdaptiveBitModel& model) {
  check_encoding();
  encode_with_probability(bit, model.zero_probability);
  if (bit == 0) ++model.zero_count;
  if (--model.countdown == 0) model.update();
}

uint32_t EntropyCoder::decode(AdaptiveBitModel& model) {
  check_decoding();
  const uint32_t bit = decode_with_probability(model.zero_probability);
  if (bit == 0) ++model.zero_count;
  if (--model.countdown == 0) model.update();
  return bit;
}

// ======== coder: symbols with models ========

template <typename Model>
void EntropyCoder::encode_symbol(uint32_t symbol, const Model& model) {
  if (symbol >= model.symbol_count) coder_error("invalid data symbol");
  const uint32_t old_base = base;
  if (symbol == model.top_symbol) {
    // The top symbol's interval reaches the end, taking the remainder the shift drops.
    const uint32_t x = model.cumulative[symbol] * (length >> symbol_length_shift);
    base += x;
    length -= x;
  } else {
    length >>= symbol_length_shift;
    const uint32_t x = model.cumulative[symbol] * length;
    base += x;
    length = model.cumulative[symbol + 1] * length - x;
  }
  if (old_base > base) propagate_carry();
  if (length < min_length) renormalise_encoder();
}

template <typename Model>
uint32_t EntropyCoder::decode_symbol(const Model& model) {
  if (model.symbol_count == 0) coder_error("invalid number of data symbols");
  const std::vector<uint32_t>& cumulative = model.cumulative;
  uint32_t y = length;
  length >>= symbol_length_shift;
  uint32_t symbol = 0;
  uint32_t x = 0;
  if (model.table_size != 0) {
    const uint32_t d = value / length;
    // A valid stream gives at most table_size here (the top symbol's remainder lifts d
    // past 32767); nothing valid goes further, so a larger index is held at the end.
    uint32_t t = d >> model.search_shift;
    if (t > model.table_size) t = model.table_size;
    symbol = model.search_table[t];
    uint32_t end = model.search_table[t + 1] + 1;
    while (end > symbol + 1) {
      const uint32_t middle = (symbol + end) >> 1;
      if (cumulative[middle] > d) {
        end = middle;
      } else {
        symbol = middle;
      }
    }
    x = cumulative[symbol] * length;
    if (symbol != model.top_symbol) y = cumulative[symbol + 1] * length;
  } else {
    uint32_t end = model.symbol_count;
    uint32_t middle = end >> 1;
    do {
      const uint32_t z = cumulative[middle] * length;
      if (z > value) {
        end = middle;
        y = z;
      } else {
        symbol = middle;
        x = z;
      }
      middle = (symbol + end) >> 1;
    } while (middle != symbol);
  }
  value -= x;
  length = y - x;
  if (length < min_length) renormalise_decoder();
  return symbol;
}

void EntropyCoder::encode(uint32_t symbol, FixedSymbolModel& model) {
  check_encoding();
  encode_symbol(symbol, model);
}

uint32_t EntropyCoder::decode(FixedSymbolModel& model) {
  check_decoding();
  return decode_symbol(model);
}

void EntropyCoder::encode(uint32_t symbol, AdaptiveSymbolModel& model) {
  check_encoding();
  encode_symbol(symbol, model);
  ++model.counts[symbol];
  if (--model.countdown == 0) model.update(true);
}

uint32_t EntropyCoder::decode(AdaptiveSymbolModel& model) {
  check_decoding();
  const uint32_t symbol = decode_symbol(model);
  ++model.counts[symbol];
  if (--model.countdown == 0) model.update(false);
  return symbol;
}
