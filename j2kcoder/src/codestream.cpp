#include "codestream.h"

#include <openjpeg.h>

#include <algorithm>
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

// The library reports problems through callbacks; the first error becomes the message.
struct LibraryMessages {
  std::string first_error;
};

void keep_first_error(const char* message, void* client_data) {
  auto* messages = static_cast<LibraryMessages*>(client_data);
  if (!messages->first_error.empty() || message == nullptr) return;
  messages->first_error = message;
  while (!messages->first_error.empty() &&
         (messages->first_error.back() == '\n' || messages->first_error.back() == '\r')) {
    messages->first_error.pop_back();
  }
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

[[noreturn]] void library_failure(const char* what, const LibraryMessages& messages) {
  std::string text = what;
  if (!messages.first_error.empty()) text += ": " + messages.first_error;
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

// vesk never writes a plane with a side of 10000 or more.
constexpr uint32_t max_plane_side = 9999;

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
}

// The tiles a stream declares cost the library memory whatever they hold, so they are bounded
// by the stream's size.
void check_declared_tiles(const std::vector<uint8_t>& codestream) {
  const std::optional<DeclaredSizes> sizes = read_declared_sizes(codestream);
  if (!sizes) return;
  // Divided rather than multiplied: a declared count of tiles may come near 2^64.
  const uint64_t allowed = std::max<uint64_t>(1, codestream.size() / codestream_bytes_per_tile);
  if (sizes->tiles > allowed) {
    throw Error("the code stream declares " + std::to_string(sizes->tiles) + " tiles; its " +
                std::to_string(codestream.size()) + " bytes allow " + std::to_string(allowed) + " (one for every " +
                std::to_string(codestream_bytes_per_tile) + " bytes)");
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

std::vector<uint8_t> read_codestream(const ReadFunction& read) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  bool start_checked = false;
  for (;;) {
    const size_t got = read(chunk, sizeof chunk);
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (!start_checked) {
      check_codestream_start(bytes, false);
      start_checked = bytes.size() >= siz_first_component_end;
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
    library_failure("cannot set up the JPEG-2000 encoder", messages);
  }
  std::vector<uint8_t> codestream;
  MemoryStream memory;
  memory.bytes = &codestream;
  StreamHandle stream = create_stream(memory, false);
  if (!opj_start_compress(codec.get(), image.get(), stream.get()) ||
      !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get())) {
    library_failure("JPEG-2000 encoding failed", messages);
  }
  return codestream;
}

Plane decode_codestream(const std::vector<uint8_t>& codestream) {
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  LibraryMessages messages;
  CodecHandle codec = create_codec(opj_create_decompress(OPJ_CODEC_J2K), messages);
  if (!opj_setup_decoder(codec.get(), &parameters)) {
    library_failure("cannot set up the JPEG-2000 decoder", messages);
  }
  check_codestream_start(codestream, true);
  check_declared_tiles(codestream);
  MemoryStream memory;
  memory.data = codestream.data();
  memory.size = codestream.size();
  StreamHandle stream = create_stream(memory, true);

  opj_image_t* raw_image = nullptr;
  const bool header_read = opj_read_header(stream.get(), codec.get(), &raw_image);
  ImageHandle image(raw_image);
  if (!header_read) library_failure("not a JPEG-2000 code stream", messages);
  // Refused before decoding: a few damaged header bytes can declare thousands of components or
  // samples too wide for a PGM, and decoding all of them would be wasted time and memory.
  require_one_narrow_component(*image);
  require_plane_within_limit(image->comps[0].w, image->comps[0].h);
  if (!opj_decode(codec.get(), stream.get(), image.get()) ||
      !opj_end_decompress(codec.get(), stream.get())) {
    library_failure("cannot decode the JPEG-2000 code stream", messages);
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
