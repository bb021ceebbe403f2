#include "codestream.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace j2kcoder {

namespace {

struct CodecDeleter {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct ImageDeleter {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
using CodecHandle = std::unique_ptr<opj_codec_t, CodecDeleter>;
using ImageHandle = std::unique_ptr<opj_image_t, ImageDeleter>;
using StreamHandle = std::unique_ptr<opj_stream_t, StreamDeleter>;

// The library reports problems through callbacks; the first error becomes the message. It is kept
// in a fixed buffer: the callback runs inside the library, where nothing may throw.
struct LibraryMessages {
  char first_error[256] = {};
};

void keep_first_error(const char* message, void* client_data) {
  auto* messages = static_cast<LibraryMessages*>(client_data);
  if (messages->first_error[0] != '\0' || message == nullptr) return;
  size_t length = std::min(std::strlen(message), sizeof messages->first_error - 1);
  while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) --length;
  std::memcpy(messages->first_error, message, length);
  messages->first_error[length] = '\0';
}

void ignore_message(const char*, void*) {}

CodecHandle create_codec(opj_codec_t* raw, LibraryMessages& messages) {
  if (raw == nullptr) throw Error("cannot create the JPEG-2000 codec");
  CodecHandle codec(raw);
  opj_set_error_handler(codec.get(), keep_first_error, &messages);
  opj_set_warning_handler(codec.get(), ignore_message, nullptr);
  opj_set_info_handler(codec.get(), ignore_message, nullptr);
  return codec;
}

// Called once the codec, stream and image are destroyed, so that building the message has the
// memory the library held.
[[noreturn]] void library_failure(const char* what, const LibraryMessages& messages) {
  std::string text = what;
  if (messages.first_error[0] != '\0') text += std::string(": ") + messages.first_error;
  throw Error(text);
}

// Code stream bytes in memory, read from or written to by the library through callbacks.
struct MemoryStream {
  std::vector<uint8_t>* bytes = nullptr;  // the buffer written to (encoding)
  const uint8_t* data = nullptr;          // the bytes read (decoding)
  size_t size = 0;
  size_t position = 0;
};

OPJ_SIZE_T read_memory(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* stream = static_cast<MemoryStream*>(user);
  if (stream->position >= stream->size) return static_cast<OPJ_SIZE_T>(-1);
  const size_t n = std::min<size_t>(count, stream->size - stream->position);
  std::memcpy(buffer, stream->data + stream->position, n);
  stream->position += n;
  return n;
}

OPJ_SIZE_T write_memory(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* stream = static_cast<MemoryStream*>(user);
  if (stream->bytes->size() < stream->position + count) stream->bytes->resize(stream->position + count);
  std::memcpy(stream->bytes->data() + stream->position, buffer, count);
  stream->position += count;
  stream->size = stream->bytes->size();
  return count;
}

OPJ_OFF_T skip_memory(OPJ_OFF_T count, void* user) {
  auto* stream = static_cast<MemoryStream*>(user);
  const OPJ_OFF_T target = static_cast<OPJ_OFF_T>(stream->position) + count;
  if (target < 0) return -1;
  stream->position = static_cast<size_t>(target);
  return count;
}

OPJ_BOOL seek_memory(OPJ_OFF_T offset, void* user) {
  auto* stream = static_cast<MemoryStream*>(user);
  if (offset < 0) return OPJ_FALSE;
  if (stream->bytes == nullptr && static_cast<uint64_t>(offset) > stream->size) return OPJ_FALSE;
  stream->position = static_cast<size_t>(offset);
  return OPJ_TRUE;
}

StreamHandle create_stream(MemoryStream& memory, bool input) {
  StreamHandle stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, input ? OPJ_TRUE : OPJ_FALSE));
  if (!stream) throw Error("cannot create a JPEG-2000 stream");
  opj_stream_set_user_data(stream.get(), &memory, nullptr);
  opj_stream_set_user_data_length(stream.get(), memory.size);
  if (input) {
    opj_stream_set_read_function(stream.get(), read_memory);
  } else {
    opj_stream_set_write_function(stream.get(), write_memory);
  }
  opj_stream_set_skip_function(stream.get(), skip_memory);
  opj_stream_set_seek_function(stream.get(), seek_memory);
  return stream;
}

// The library's default is 6 resolutions, but every resolution level halves the plane and
// it refuses a level count that the smaller dimension cannot carry (1 x N planes get one).
int resolution_count(uint32_t width, uint32_t height) {
  int count = 6;
  const uint32_t smaller = std::min(width, height);
  while (count > 1 && (uint32_t{1} << (count - 1)) > smaller) --count;
  return count;
}

ImageHandle image_of(const Plane& plane) {
  opj_image_cmptparm_t component{};
  component.dx = 1;
  component.dy = 1;
  component.w = plane.width;
  component.h = plane.height;
  component.prec = 16;  // the PGM's maximum value is 65535
  component.sgnd = 0;
  ImageHandle image(opj_image_create(1, &component, OPJ_CLRSPC_GRAY));
  if (!image) throw Error("cannot allocate the JPEG-2000 image");
  image->x0 = 0;
  image->y0 = 0;
  image->x1 = plane.width;
  image->y1 = plane.height;
  std::copy(plane.samples.begin(), plane.samples.end(), image->comps[0].data);
  return image;
}

// A PGM file holds one plane of samples of at most 16 bits.
void require_one_narrow_component(const opj_image_t& image) {
  if (image.numcomps != 1) {
    throw Error("the code stream holds " + std::to_string(image.numcomps) + " components; a PGM file holds one");
  }
  if (image.comps == nullptr || image.comps[0].prec > 16) {
    throw Error("the code stream does not hold a plane of at most 16-bit samples");
  }
}

// The start of a code stream up to the SIZ segment's component count, and up to the end of its
// first component's entry (sample precision and subsampling).
constexpr size_t siz_fields_end = 42;
constexpr size_t siz_first_component_end = 45;

[[nodiscard]] uint32_t big_endian_16(const uint8_t* bytes) { return uint32_t{bytes[0]} << 8 | bytes[1]; }

[[nodiscard]] uint32_t big_endian_32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void require_plane_within_limit(uint64_t width, uint64_t height) {
  if (width > max_plane_side || height > max_plane_side) {
    throw Error("the code stream declares a " + std::to_string(width) + " x " + std::to_string(height) +
                " plane; planes of 10000 samples or more on a side are refused");
  }
}

[[noreturn]] void refuse_as_not_a_codestream(const char* why) {
  throw Error(std::string("not a JPEG-2000 code stream (") + why + ")");
}

// Checks the start of a code stream as far as `bytes` reach, `complete` when no byte follows
// them: SOC, then SIZ (the standard puts it right after SOC), whose sizes must be ones the
// library accepts and this decoder takes. Reading the header would set up every declared tile
// and component, and decoding allocates the whole declared plane, however few bytes follow.
// The tiles a stream declares cost the library memory whatever they hold, so once the stream is
// complete they are bounded by its size.
void check_codestream_start(const std::vector<uint8_t>& bytes, bool complete) {
  const auto present = [&](size_t count, const char* why_missing) {
    if (bytes.size() >= count) return true;
    if (complete) refuse_as_not_a_codestream(why_missing);
    return false;
  };
  if (!present(2, "no SOC marker at its start")) return;
  if (bytes[0] != 0xFF || bytes[1] != 0x4F) refuse_as_not_a_codestream("no SOC marker at its start");
  if (!present(4, "no SIZ marker after SOC")) return;
  if (bytes[2] != 0xFF || bytes[3] != 0x51) refuse_as_not_a_codestream("no SIZ marker after SOC");
  if (!present(siz_fields_end, "it ends inside its SIZ segment")) return;
  const std::optional<DeclaredSizes> sizes = read_declared_sizes(bytes);
  if (!sizes) refuse_as_not_a_codestream("its SIZ segment declares no valid image");
  require_plane_within_limit(sizes->width, sizes->height);
  if (sizes->components != 1) {
    throw Error("the code stream holds " + std::to_string(sizes->components) + " components; a PGM file holds one");
  }
  // Lsiz: 38 bytes of fields and 3 for the one component.
  if (big_endian_16(bytes.data() + 4) != 41) refuse_as_not_a_codestream("its SIZ segment has the wrong length");
  if (!present(siz_first_component_end, "it ends inside its SIZ segment")) return;
  if ((bytes[42] & 0x7F) + 1 > 16) throw Error("the code stream does not hold a plane of at most 16-bit samples");
  if (!complete) return;
  // Divided rather than multiplied: a declared count of tiles may come near 2^64.
  const uint64_t allowed = std::max<uint64_t>(1, bytes.size() / codestream_bytes_per_tile);
  if (sizes->tiles > allowed) {
    throw Error("the code stream declares " + std::to_string(sizes->tiles) + " tiles; its " +
                std::to_string(bytes.size()) + " bytes allow " + std::to_string(allowed) + " (one for every " +
                std::to_string(codestream_bytes_per_tile) + " bytes)");
  }
}

// Marker codes of the header segments this decoder reads through.
constexpr uint32_t marker_siz = 0xFF51;
constexpr uint32_t marker_cod = 0xFF52;
constexpr uint32_t marker_coc = 0xFF53;
constexpr uint32_t marker_sot = 0xFF90;
constexpr uint32_t marker_sod = 0xFF93;

// The header segments the library reads by their length and a single-component plane may hold.
// The library steps through any other marker two bytes at a time, looking for one it knows, so
// past one the segments it reads are not the ones their lengths mark.
[[nodiscard]] bool is_known_header_segment(uint32_t marker) {
  switch (marker) {
    case marker_siz:
    case marker_cod:
    case marker_coc:
    case 0xFF55:  // TLM
    case 0xFF57:  // PLM
    case 0xFF58:  // PLT
    case 0xFF5C:  // QCD
    case 0xFF5D:  // QCC
    case 0xFF5E:  // RGN
    case 0xFF5F:  // POC
    case 0xFF60:  // PPM
    case 0xFF61:  // PPT
    case 0xFF63:  // CRG
    case 0xFF64:  // COM
      return true;
    default:
      return false;
  }
}

// The encoder writes the library's default code-blocks of 64 x 64 samples: an exponent of 4 in
// COD, a side of 2^(4 + 2).
constexpr unsigned min_code_block_exponent = 4;

// Precinct sizes of a stream's own, and small code-blocks, make the library spend hundreds of bytes
// on every sample of a plane that a header of a few bytes declares. The encoder writes neither:
// its precincts are the largest ones (no precinct flag in Scod) and its code-blocks 64 x 64.
// `style` is Scod or Scoc; `levels` the segment's bytes from the decomposition levels on (then the
// code-block width and height exponents), `size` of them.
void check_coding_style(uint8_t style, const uint8_t* levels, size_t size, const std::string& where) {
  if ((style & 0x01) != 0) {
    throw Error("the code stream's " + where + " declares precinct sizes; only the default precincts are taken");
  }
  if (size >= 3 && (levels[1] < min_code_block_exponent || levels[2] < min_code_block_exponent)) {
    throw Error("the code stream's " + where + " declares code-blocks smaller than 64 x 64 samples; they are refused");
  }
}

constexpr uint32_t marker_eoc = 0xFFD9;
// In-band markers that may sit among a tile-part's packets.
constexpr uint32_t marker_sop = 0xFF91;
constexpr uint32_t marker_eph = 0xFF92;

// Where a last tile-part without a length (Psot 0) ends: the library takes it to run to the
// input's end, so anything appended would be read as its data. The coded data after SOD never
// holds 0xFF followed by a byte above 0x8F (the coders stuff a bit after every 0xFF), so the
// first such pair that is not SOP or EPH is the marker that ends the tile-part. A SOP segment is
// passed over whole: its packet number may hold any bytes. Returns the marker's position, or
// `size` where there is none.
[[nodiscard]] size_t end_of_open_tile_part(const std::vector<uint8_t>& bytes, size_t data_start) {
  constexpr size_t sop_segment_size = 6;  // marker, Lsop, Nsop
  const size_t size = bytes.size();
  for (size_t position = data_start; position + 2 <= size; ++position) {
    if (bytes[position] != 0xFF || bytes[position + 1] < 0x90) continue;
    const uint32_t marker = big_endian_16(bytes.data() + position);
    if (marker == marker_sop) {
      position += sop_segment_size - 1;
    } else if (marker != marker_eph) {
      return position;
    }
  }
  return size;
}

// How many bytes may follow a code stream's end before the read stops counting them, so that an
// endless input after a stream costs no more.
constexpr uint64_t count_limit = uint64_t{1} << 20;

[[noreturn]] void refuse_bytes_after_end(const std::string& name, const std::string& count) {
  throw Error("\"" + name + "\": " + count + " the code stream's end");
}

// The stream ends with EOC right after its last tile-part, at `position`. The library reads no
// further, and decodes a stream whose last tile-part is followed by two bytes of anything, so a
// joined or extended stream would decode to its first part without a word: what follows is
// refused.
void require_eoc_at(const std::vector<uint8_t>& bytes, size_t position) {
  if (position + 2 > bytes.size()) throw Error("the code stream ends before its EOC marker");
  if (big_endian_16(bytes.data() + position) != marker_eoc) {
    throw Error("the code stream has no EOC marker after its last tile-part");
  }
}

void require_end_at(const std::vector<uint8_t>& bytes, size_t position, const std::string& name) {
  require_eoc_at(bytes, position);
  const size_t extra = bytes.size() - (position + 2);
  if (extra == 0) return;
  refuse_bytes_after_end(name, std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow"));
}

// Walks the main header and every tile-part header by the segments' lengths, as the library reads
// them, and checks each COD and COC segment. Returns where EOC belongs: right after the last
// tile-part, the first one not followed by SOT. The walk ends without a position where the
// library refuses the stream (a cut segment, a tile-part that runs past the stream's end, a byte
// that is no marker, a tile-part whose header runs past its length). It only ever moves forward,
// so it takes time in proportion to the stream's bytes.
std::optional<size_t> find_end(const std::vector<uint8_t>& bytes) {
  const size_t size = bytes.size();
  // Ccoc is one byte in a stream of fewer than 257 components, two otherwise.
  const size_t component_index_bytes = size >= siz_fields_end && big_endian_16(bytes.data() + 40) >= 257 ? 2 : 1;
  size_t position = 2;  // after SOC
  bool in_tile_part = false;
  size_t tile_part_start = 0;
  uint64_t tile_part_length = 0;  // Psot, 0 for a last tile-part that runs to the end
  while (position + 2 <= size) {
    const uint32_t marker = big_endian_16(bytes.data() + position);
    if (marker < 0xFF00) return std::nullopt;
    if (in_tile_part && marker == marker_sod) {
      if (tile_part_length == 0) return end_of_open_tile_part(bytes, position + 2);
      if (tile_part_start + tile_part_length < position + 2) return std::nullopt;
      // A tile-part that runs past the stream's end is a cut stream, which the library refuses.
      if (tile_part_start + tile_part_length > size) return std::nullopt;
      position = tile_part_start + tile_part_length;
      in_tile_part = false;
      if (position + 2 <= size && big_endian_16(bytes.data() + position) == marker_sot) continue;
      return position;
    }
    if (marker != marker_sot && !is_known_header_segment(marker)) {
      char code[12];
      std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(marker));
      throw Error(std::string("the code stream holds a marker (0x") + code + ") that this decoder does not read in its " +
                  (in_tile_part ? "tile-part header" : "main header"));
    }
    if (position + 4 > size) return std::nullopt;
    const size_t length = big_endian_16(bytes.data() + position + 2);
    if (length < 2 || position + 2 + length > size) return std::nullopt;
    if (marker == marker_sot) {
      // Lsot, Isot, Psot, TPsot, TNsot.
      if (in_tile_part || length != 10) return std::nullopt;
      in_tile_part = true;
      tile_part_start = position;
      tile_part_length = big_endian_32(bytes.data() + position + 6);
      position += 2 + length;
      continue;
    }
    const uint8_t* body = bytes.data() + position + 4;
    const size_t body_size = length - 2;
    const char* header = in_tile_part ? " of a tile-part header" : "";
    if (marker == marker_cod && body_size >= 1) {
      // Scod, then the progression order, the layers and the component transform (4 bytes).
      check_coding_style(body[0], body + 5, body_size >= 5 ? body_size - 5 : 0, std::string("COD segment") + header);
    } else if (marker == marker_coc && body_size > component_index_bytes) {
      check_coding_style(body[component_index_bytes], body + component_index_bytes + 1,
                         body_size - component_index_bytes - 1, std::string("COC segment") + header);
    }
    position += 2 + length;
  }
  return std::nullopt;
}

// Once the end of a stream that is still being read has arrived, more than count_limit bytes
// after it end the read, and so does a last tile-part followed by something other than EOC:
// no byte still to come can make either stream whole.
void refuse_a_long_tail(const std::vector<uint8_t>& bytes, const std::string& name) {
  const std::optional<size_t> end = find_end(bytes);
  if (!end || *end + 2 > bytes.size()) return;
  require_eoc_at(bytes, *end);
  if (bytes.size() - (*end + 2) > count_limit) {
    refuse_bytes_after_end(name, "more than " + std::to_string(count_limit) + " bytes follow");
  }
}

}  // namespace

std::optional<DeclaredSizes> read_declared_sizes(const std::vector<uint8_t>& codestream) {
  if (codestream.size() < siz_fields_end || codestream[0] != 0xFF || codestream[1] != 0x4F ||
      codestream[2] != 0xFF || codestream[3] != 0x51) {
    return std::nullopt;
  }
  // After the marker: Lsiz, Rsiz, eight 32-bit sizes and offsets, Csiz.
  const uint8_t* siz = codestream.data() + 2;
  const uint64_t x1 = big_endian_32(siz + 6);
  const uint64_t y1 = big_endian_32(siz + 10);
  const uint64_t x0 = big_endian_32(siz + 14);
  const uint64_t y0 = big_endian_32(siz + 18);
  const uint64_t tile_width = big_endian_32(siz + 22);
  const uint64_t tile_height = big_endian_32(siz + 26);
  const uint64_t tile_x0 = big_endian_32(siz + 30);
  const uint64_t tile_y0 = big_endian_32(siz + 34);
  if (x1 <= x0 || y1 <= y0 || tile_width == 0 || tile_height == 0 || tile_x0 > x0 || tile_y0 > y0) return std::nullopt;
  DeclaredSizes sizes;
  sizes.width = x1 - x0;
  sizes.height = y1 - y0;
  sizes.tiles = ((x1 - tile_x0 + tile_width - 1) / tile_width) * ((y1 - tile_y0 + tile_height - 1) / tile_height);
  sizes.components = big_endian_16(siz + 38);
  return sizes;
}

std::vector<uint8_t> read_codestream(const ReadFunction& read, const std::string& name) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  bool start_checked = false;
  // Where the stream's end is looked for next; each look walks the bytes read so far, so the
  // looks come at twice the bytes of the one before.
  size_t next_end_check = 2 * count_limit;
  for (;;) {
    const size_t got = read(chunk, sizeof chunk);
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (!start_checked) {
      check_codestream_start(bytes, false);
      start_checked = bytes.size() >= siz_first_component_end;
    }
    if (bytes.size() >= next_end_check) {
      refuse_a_long_tail(bytes, name);
      next_end_check = 2 * bytes.size();
    }
  }
  check_codestream_start(bytes, true);
  return bytes;
}

std::vector<uint8_t> encode_codestream(const Plane& plane) {
  if (plane.width == 0 || plane.height == 0) throw Error("the image has no samples");
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.irreversible = 0;  // reversible 5/3 wavelet
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;  // 0: no rate limit, so the layer keeps every bit
  parameters.cp_disto_alloc = 1;
  parameters.numresolution = resolution_count(plane.width, plane.height);

  ImageHandle image = image_of(plane);
  LibraryMessages messages;
  CodecHandle codec = create_codec(opj_create_compress(OPJ_CODEC_J2K), messages);
  if (!opj_setup_encoder(codec.get(), &parameters, image.get())) {
    codec.reset();
    image.reset();
    library_failure("cannot set up the JPEG-2000 encoder", messages);
  }
  std::vector<uint8_t> codestream;
  MemoryStream memory;
  memory.bytes = &codestream;
  StreamHandle stream = create_stream(memory, false);
  if (!opj_start_compress(codec.get(), image.get(), stream.get()) ||
      !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get())) {
    codec.reset();
    stream.reset();
    image.reset();
    std::vector<uint8_t>().swap(codestream);
    library_failure("JPEG-2000 encoding failed", messages);
  }
  return codestream;
}

Plane decode_codestream(const std::vector<uint8_t>& codestream, const std::string& name) {
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  LibraryMessages messages;
  CodecHandle codec = create_codec(opj_create_decompress(OPJ_CODEC_J2K), messages);
  if (!opj_setup_decoder(codec.get(), &parameters)) {
    codec.reset();
    library_failure("cannot set up the JPEG-2000 decoder", messages);
  }
  check_codestream_start(codestream, true);
  const std::optional<size_t> end = find_end(codestream);
  if (end) require_end_at(codestream, *end, name);
  MemoryStream memory;
  memory.data = codestream.data();
  memory.size = codestream.size();
  StreamHandle stream = create_stream(memory, true);

  opj_image_t* raw_image = nullptr;
  const bool header_read = opj_read_header(stream.get(), codec.get(), &raw_image);
  ImageHandle image(raw_image);
  const auto fail = [&](const char* what) {
    codec.reset();
    stream.reset();
    image.reset();
    library_failure(what, messages);
  };
  if (!header_read) fail("not a JPEG-2000 code stream");
  // Refused before decoding: a few damaged header bytes can declare thousands of components or
  // samples too wide for a PGM, and decoding all of them would be wasted time and memory.
  require_one_narrow_component(*image);
  require_plane_within_limit(image->comps[0].w, image->comps[0].h);
  if (!opj_decode(codec.get(), stream.get(), image.get()) ||
      !opj_end_decompress(codec.get(), stream.get())) {
    fail("cannot decode the JPEG-2000 code stream");
  }

  // The precision was checked with the header; decoding leaves it as it was.
  const opj_image_comp_t& component = image->comps[0];
  if (component.data == nullptr || component.w == 0 || component.h == 0) {
    throw Error("the code stream does not hold a plane of at most 16-bit samples");
  }
  Plane plane;
  plane.width = component.w;
  plane.height = component.h;
  plane.samples.resize(size_t{plane.width} * plane.height);
  for (size_t i = 0; i < plane.samples.size(); ++i) {
    const OPJ_INT32 value = component.data[i];
    if (value < 0 || value > 65535) throw Error("the code stream holds samples outside 0 to 65535");
    plane.samples[i] = static_cast<uint16_t>(value);
  }
  return plane;
}

}  // namespace j2kcoder
