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

}  // namespace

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
