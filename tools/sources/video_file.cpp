#include "video_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include "input_error.hpp"
#include "io/file_io.hpp"

namespace torvane_depth {

namespace {

std::mutex formats_mutex;
std::string formats_allowed;  // "" : all

// FFmpeg reports through its log; a failure is reported once, by the
// caller. TORVANE_FFMPEG_LOG=1 keeps FFmpeg's own lines, for a user who
// wants to know why a file does not read. Set at each open: OpenCV's own
// FFmpeg reader and writer set the level again each time they open a file.
void QuietLog() {
  static const bool keep = [] {
    const char* value = std::getenv("TORVANE_FFMPEG_LOG");
    return value && std::strcmp(value, "1") == 0;
  }();
  if (!keep) av_log_set_level(AV_LOG_QUIET);
}

// Codecs whose only decoders in FFmpeg wrap an image library that prints
// its own complaints on stderr: still images, not videos, and refused.
// Their names, or null for another codec.
const char* StillImageName(AVCodecID id) {
  return id == AV_CODEC_ID_JPEGXL ? "JPEG XL" : id == AV_CODEC_ID_SVG ? "SVG" : nullptr;
}

constexpr int kMaxErrors = 512;  // packets of other streams or failed frames in a row

double Rational(AVRational r) { return r.num == 0 || r.den == 0 ? 0 : double(r.num) / r.den; }

}  // namespace

struct VideoFile::State {
  torvane::io::UniqueFd fd;
  uint64_t size = 0;
  int64_t position = 0;
  uint64_t max_pixels = 0;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  AVStream* stream = nullptr;
  int rotation = 0;                // degrees, as OpenCV reads the display matrix
  std::vector<cv::Size> headers;   // each stream's size as its header gives it, before probing
  std::vector<uint8_t> converted;  // the last frame in BGR, padded rows
  bool draining = false, ended = false;

  ~State() {
    sws_freeContext(scaler);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    avformat_close_input(&format);  // leaves the custom `io` alone
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }

  // The file's bytes, for FFmpeg.
  static int ReadBytes(void* opaque, uint8_t* to, int n) {
    auto* s = static_cast<State*>(opaque);
    if (n <= 0) return 0;
    ssize_t got;
    do got = ::pread(s->fd.Get(), to, size_t(n), off_t(s->position));
    while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    s->position += got;
    return int(got);
  }

  static int64_t SeekBytes(void* opaque, int64_t offset, int whence) {
    auto* s = static_cast<State*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return int64_t(s->size);
    int64_t base = 0;
    if (whence == SEEK_CUR)
      base = s->position;
    else if (whence == SEEK_END)
      base = int64_t(s->size);
    else if (whence != SEEK_SET)
      return AVERROR(EINVAL);
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return AVERROR(EINVAL);
    s->position = base + offset;
    return s->position;
  }

  // A demuxer that would open another file or URL named in this one (a
  // playlist, a concatenation, an HLS segment) is refused.
  static int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
  }
};

void VideoFile::SetFormats(const std::string& formats) {
  std::lock_guard<std::mutex> lock(formats_mutex);
  formats_allowed = formats;
}

VideoFile::VideoFile(const std::string& path, const std::string& what, uint64_t max_pixels)
    : state_(std::make_unique<State>()) {
  QuietLog();
  State& s = *state_;
  s.max_pixels = max_pixels;
  const auto refuse = [&](const std::string& why) { throw InputError(what + " " + why); };
  torvane::io::InputFile file;
  if (torvane::io::OpenForReading(path, file) != 0) refuse("cannot be read");
  if (!file.regular) refuse("is not a file");
  s.fd = std::move(file.fd);
  s.size = file.size;

  constexpr int kBuffer = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  if (!buffer) throw std::bad_alloc();
  s.io = avio_alloc_context(buffer, kBuffer, 0, &s, &State::ReadBytes, nullptr, &State::SeekBytes);
  if (!s.io) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  s.format = avformat_alloc_context();
  if (!s.format) throw std::bad_alloc();
  s.format->pb = s.io;
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s.format->io_open = &State::RefuseOpen;
  AVDictionary* options = nullptr;
  // Nested readers (concat's, HLS's) open their files through protocols,
  // and copy this list: none is allowed. This file is read through `io`.
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  {
    std::lock_guard<std::mutex> lock(formats_mutex);
    if (!formats_allowed.empty())
      av_dict_set(&options, "format_whitelist", formats_allowed.c_str(), 0);
  }
  const int opened = avformat_open_input(&s.format, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) refuse("cannot be opened as a video");  // the context is freed

  for (unsigned i = 0; i < s.format->nb_streams; ++i)
    if (const char* image = StillImageName(s.format->streams[i]->codecpar->codec_id))
      refuse(std::string("is ") + (image[0] == 'S' ? "an " : "a ") + image + " image, not a video");
  // The probing pass decodes a few frames of each stream: under the same
  // pixel limit, on one thread. A decoder that refuses a frame over the
  // limit leaves its stream with no size, so the size the header declares
  // is kept from before.
  for (unsigned i = 0; i < s.format->nb_streams; ++i) {
    const AVCodecParameters* par = s.format->streams[i]->codecpar;
    s.headers.emplace_back(std::max(par->width, 0), std::max(par->height, 0));
  }
  std::vector<AVDictionary*> probe(s.format->nb_streams, nullptr);
  for (AVDictionary*& d : probe) {
    av_dict_set_int(&d, "max_pixels", int64_t(max_pixels), 0);
    av_dict_set(&d, "threads", "1", 0);
  }
  const int found = avformat_find_stream_info(s.format, probe.empty() ? nullptr : probe.data());
  for (AVDictionary*& d : probe) av_dict_free(&d);
  if (found < 0) refuse("cannot be opened as a video");

  // The first video stream, as OpenCV takes it.
  for (unsigned i = 0; i < s.format->nb_streams && !s.stream; ++i)
    if (s.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      s.stream = s.format->streams[i];
  if (!s.stream) refuse("holds no video stream");
  const AVCodecParameters* par = s.stream->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder)
    refuse(std::string("holds video in a codec that cannot be decoded here (") +
           avcodec_get_name(par->codec_id) + ")");
  s.codec = avcodec_alloc_context3(decoder);
  if (!s.codec) throw std::bad_alloc();
  if (avcodec_parameters_to_context(s.codec, par) < 0) refuse("cannot be opened as a video");
  s.codec->max_pixels = int64_t(max_pixels);
  // Threads within a frame only (slices), none across frames: a frame is
  // decoded, converted and handed out before the next one is read, so one
  // frame of the stream's size is in memory at a time, as the probing pass
  // had it, and a file decodes the same way whatever the machine's load.
  s.codec->thread_type = FF_THREAD_SLICE;
  s.codec->thread_count = std::min(cv::getNumberOfCPUs(), 16);
  if (avcodec_open2(s.codec, decoder, nullptr) < 0) refuse("cannot be opened as a video");
  for (unsigned i = 0; i < s.format->nb_streams; ++i)
    if (s.format->streams[i] != s.stream) s.format->streams[i]->discard = AVDISCARD_ALL;
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!s.frame || !s.packet) throw std::bad_alloc();

  if (const uint8_t* matrix =
          av_stream_get_side_data(s.stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
    const double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (std::isfinite(angle)) {
      s.rotation = int(std::lround(angle));
      if (s.rotation < 0) s.rotation += 360;
    }
  }
}

VideoFile::~VideoFile() = default;

cv::Size VideoFile::DeclaredSize() const {
  const AVCodecParameters* par = state_->stream->codecpar;
  int w = std::max(par->width, 0), h = std::max(par->height, 0);
  const unsigned index = unsigned(state_->stream->index);
  if (index < state_->headers.size() && !state_->headers[index].empty()) {
    w = state_->headers[index].width;
    h = state_->headers[index].height;
  }
  return state_->rotation % 180 != 0 ? cv::Size(h, w) : cv::Size(w, h);
}

double VideoFile::Fps() const {
  double fps = Rational(state_->stream->avg_frame_rate);
  if (fps < 0.000025) {
    const double base = Rational(state_->stream->time_base);
    fps = base > 0 ? 1 / base : 0;
  }
  return std::isfinite(fps) && fps > 0 ? fps : 0;
}

size_t VideoFile::Count() const {
  const AVStream* st = state_->stream;
  double count = double(st->nb_frames);
  if (st->nb_frames == 0) {
    double seconds = double(state_->format->duration) / AV_TIME_BASE;
    if (seconds < 0.000025) seconds = double(st->duration) * Rational(st->time_base);
    count = std::floor(seconds * Fps() + 0.5);
  }
  return std::isfinite(count) && count >= 1 && count < 1e15 ? size_t(count) : 0;
}

bool VideoFile::Read(cv::Mat& bgr) {
  State& s = *state_;
  bgr.release();
  if (s.ended) return false;
  const auto end = [&] {
    s.ended = true;
    return false;
  };
  for (int errors = 0;;) {
    const int received = avcodec_receive_frame(s.codec, s.frame);
    if (received == 0) break;
    if (received == AVERROR_EOF || s.draining) return end();
    if (received != AVERROR(EAGAIN)) {
      if (++errors > kMaxErrors) return end();
      continue;
    }
    const int read = av_read_frame(s.format, s.packet);
    if (read == AVERROR(EAGAIN)) continue;
    if (read < 0) {
      // The end of the file (or of what reads of it): the frames the
      // decoder still holds come out.
      s.draining = true;
      if (avcodec_send_packet(s.codec, nullptr) < 0) return end();
      continue;
    }
    if (s.packet->stream_index != s.stream->index) {
      av_packet_unref(s.packet);
      if (++errors > kMaxErrors) return end();
      continue;
    }
    const int sent = avcodec_send_packet(s.codec, s.packet);
    av_packet_unref(s.packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) return end();  // a frame that does not decode
  }

  const int w = s.frame->width, h = s.frame->height;
  const auto format = static_cast<AVPixelFormat>(s.frame->format);
  const bool usable = w >= 1 && h >= 1 && uint64_t(w) * uint64_t(h) <= s.max_pixels &&
                      sws_isSupportedInput(format) > 0;
  if (usable)
    s.scaler = sws_getCachedContext(s.scaler, w, h, format, w, h, AV_PIX_FMT_BGR24, SWS_BICUBIC,
                                    nullptr, nullptr, nullptr);
  if (!usable || !s.scaler) {
    av_frame_unref(s.frame);
    return end();
  }
  // swscale's vector loops write whole blocks past the end of a row, as
  // FFmpeg's own frame buffers allow: it writes into a padded buffer of the
  // reader's, from which the frame is copied into a Mat of its own.
  const size_t stride = (size_t(w) * 3 + 63) / 64 * 64 + 64;
  const size_t need = stride * (size_t(h) + 2);
  if (s.converted.size() < need) s.converted.assign(need, 0);
  uint8_t* planes[4] = {s.converted.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(stride), 0, 0, 0};
  sws_scale(s.scaler, s.frame->data, s.frame->linesize, 0, h, planes, strides);
  av_frame_unref(s.frame);
  cv::Mat out = cv::Mat(h, w, CV_8UC3, s.converted.data(), stride).clone();
  // OpenCV's turn for the display matrix's angle.
  if (s.rotation == 90)
    cv::rotate(out, out, cv::ROTATE_90_CLOCKWISE);
  else if (s.rotation == 270)
    cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
  else if (s.rotation == 180)
    cv::rotate(out, out, cv::ROTATE_180);
  bgr = std::move(out);
  return true;
}

}  // namespace torvane_depth
