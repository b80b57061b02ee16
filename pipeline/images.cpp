/*
 * Turns the bytes of an image file into an 8-bit grey or BGR matrix in two steps: a probe of the
 * header, then the decoding. The probe finds the format, works out the size the picture will have,
 * and refuses data too short for its declared pixels before room for them is taken.
 * DecodeImageBytes and ReadPair run ProbeBytes, compare Probe::Final() with the size they expect,
 * and hand the same Probe to DecodeProbed. A Probe keeps pointers into the file's bytes, so these
 * must outlive it unchanged. The format helpers return a problem as a phrase, empty for none;
 * ProbeBytes puts the file's name before it and throws InputError.
 */
#include "images.hpp"

#include <dlfcn.h>
#include <webp/decode.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "input_error.hpp"
#include "io/file_io.hpp"
#include "opencv_codecs.hpp"
#include "png.hpp"
#include "png_chunks.hpp"

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <mutex>
#include <type_traits>
}

namespace torvane_depth {

namespace {

// No camera frame comes near this; the limit keeps a device such as
// /dev/zero from taking all memory.
constexpr size_t kMaxImageBytes = size_t{512} << 20;

// OpenCV's own limit on each side (CV_IO_MAX_IMAGE_WIDTH and _HEIGHT).
constexpr uint64_t kMaxSide = uint64_t{1} << 20;

// Atomic because one thread may set the limit while others read it through MaxPixels.
std::atomic<uint64_t> g_max_pixels{kDefaultMaxPixels};
// ScopedMaxPixels turns a request for 0 into the default, so 0 here can stand for "no override".
thread_local uint64_t t_max_pixels = 0;  // 0: the process's

// Needs four readable bytes at `p`. They are widened to unsigned before the shifts, since moving a
// top byte of 0x80 or more into the sign bit of an int would overflow; FE FF FF FF gives -2.
int32_t Little32(const unsigned char* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}

// ---------------------------------------------------------------------------
// EXIF orientation, read as OpenCV's ExifReader reads it (exif.cpp): the
// first IFD's entries in order, each of the tags it knows parsed, so that
// one it cannot read ends the walk with the entries before it kept; the
// first orientation entry's 16-bit value is what cv::imdecode applies.

class ExifWalk {
 public:
  // The data is borrowed and begins at the byte-order mark, from which the offsets inside it
  // count. A caller has to skip whatever identifier comes before that.
  ExifWalk(const unsigned char* data, size_t size) : d_(data), n_(size) {}

  // The orientation, or 0 when none was read.
  int Orientation() {
    if (n_ == 0) return 0;
    // Two equal bytes 'I' mean little-endian; anything else is read as big-endian. A lone 'I'
    // passes too, but the next read then stops the walk.
    intel_ = !(n_ > 1 && d_[0] != d_[1]) && d_[0] == 'I';
    try {
      // Read in the byte order just chosen, so a mark that disagrees with the data gives 0x2A00
      // instead of 0x2A and no orientation.
      if (U16(2) != 0x2A) return 0;
      uint32_t offset = U32(4);
      // A 16-bit count, so the loop below makes at most 65535 turns, and fewer when an entry lies
      // past the end and throws Stop.
      const size_t entries = U16(offset);
      offset += 2;
      for (size_t e = 0; e < entries; ++e, offset += 12) {
        const uint16_t tag = U16(offset);
        switch (tag) {
          case 0x010E:  // strings: description, make, model, software, date, copyright
          case 0x010F:
          case 0x0110:
          case 0x0131:
          case 0x0132:
          case 0x8298: {
            // An entry is 12 bytes: tag at 0, type at 2, count at 4, value or offset at 8. The
            // text is not used; its range is checked because one outside the data ends the walk
            // before later entries are seen.
            const size_t size = U32(offset + 4);
            size_t at = 8;  // OpenCV's: from the start of the data, not of the entry
            if (size > 4) at = U32(offset + 8);
            if (at > n_ || at + size > n_) throw Stop();
            break;
          }
          case 0x0112:
            // The first entry wins, even one of value 0: it becomes kZero, so a second entry of
            // value 6 finds the field no longer 0 and is ignored, and the result is 0.
            if (orientation_ == 0) orientation_ = U16(offset + 8);
            if (orientation_ == 0) orientation_ = kZero;
            break;
          case 0x011A:  // one rational: resolutions
          case 0x011B:
            // The numbers are thrown away. Reading them matters because an offset past the end
            // stops the walk, so an orientation entry after this one does not count.
            Rationals(U32(offset + 8), 1);
            break;
          case 0x013E:  // white point
            Rationals(U32(offset + 8), 2);
            break;
          case 0x013F:  // primary chromaticities, reference black and white
          case 0x0214:
            Rationals(U32(offset + 8), 6);
            break;
          case 0x0211:  // YCbCr coefficients
            Rationals(U32(offset + 8), 3);
            break;
          case 0x0128:  // resolution unit, YCbCr positioning
          case 0x0213:
            U16(offset + 8);
            break;
          // An unlisted tag is stepped over without following its offset, so a bad offset in it
          // does not end the walk.
          default:
            break;
        }
      }
    } catch (const Stop&) {
    }
    return orientation_ == kZero ? 0 : orientation_;
  }

 private:
  struct Stop {};
  static constexpr int kZero = -1;  // an orientation entry of value 0

  // The last byte read is at + 1, which has to be below n_: with two bytes of data, position 0 is
  // read and position 1 throws.
  uint16_t U16(size_t at) const {
    if (at + 1 >= n_) throw Stop();
    return intel_ ? uint16_t(d_[at] | d_[at + 1] << 8) : uint16_t(d_[at] << 8 | d_[at + 1]);
  }
  uint32_t U32(size_t at) const {
    if (at + 3 >= n_) throw Stop();
    const uint32_t a = d_[at], b = d_[at + 1], c = d_[at + 2], e = d_[at + 3];
    return intel_ ? a | b << 8 | c << 16 | e << 24 : a << 24 | b << 16 | c << 8 | e;
  }
  // A rational is two 32-bit numbers, hence the step of 8. The second position is widened to
  // size_t so that adding 4 does not wrap at 32 bits.
  void Rationals(uint32_t at, int count) const {
    for (int i = 0; i < count; ++i, at += 8) {
      U32(at);
      U32(size_t{at} + 4);
    }
  }

  const unsigned char* d_;
  size_t n_;
  bool intel_ = false;
  int orientation_ = 0;
};

// cv::imdecode's ExifTransform.
void ApplyOrientation(int orientation, cv::Mat& image) {
  // The flip codes are 1 for left to right, 0 for top to bottom and -1 for both. Value 6 is a
  // quarter turn clockwise: in a picture of h rows the pixel at row r, column c moves to row c,
  // column h - 1 - r. Values outside 2 to 8 leave the picture alone.
  switch (orientation) {
    case 2:
      cv::flip(image, image, 1);
      break;
    case 3:
      cv::flip(image, image, -1);
      break;
    case 4:
      cv::flip(image, image, 0);
      break;
    case 5:
      cv::transpose(image, image);
      break;
    case 6:
      cv::transpose(image, image);
      cv::flip(image, image, 1);
      break;
    case 7:
      cv::transpose(image, image);
      cv::flip(image, image, -1);
      break;
    case 8:
      cv::transpose(image, image);
      cv::flip(image, image, 0);
      break;
    default:
      break;
  }
}

// Has to agree with the cases of ApplyOrientation that transpose, because Probe::Final() foretells
// the decoded size from it.
bool Transposes(int orientation) { return orientation >= 5 && orientation <= 8; }

// ---------------------------------------------------------------------------
// JPEG: the markers, walked from the start of image to the end of image.

struct JpegLayout {
  // Still includes the zero bytes stuffed after 0xFF, so it is at least the number of coded bytes
  // and suits a "too short" test.
  uint64_t scan_bytes = 0;              // entropy-coded data of every scan, without markers
  const unsigned char* app1 = nullptr;  // the first APP1 before the first scan
  // Without the segment's two length bytes, but with the identifier at its start.
  size_t app1_length = 0;
};

// Restart markers sit inside the entropy-coded data and carry no length, so both loops of WalkJpeg
// have to know them.
bool IsRestart(unsigned char m) { return m >= 0xD0 && m <= 0xD7; }

// Across the entropy-coded data after each start of scan, which runs to the
// next marker that is neither a stuffed 0xFF 0x00 nor a restart marker.
std::string WalkJpeg(const std::vector<unsigned char>& b, JpegLayout& layout) {
  const size_t n = b.size();
  const std::string cut = "is cut short (a JPEG file without its end-of-image marker)";
  bool scanned = false;
  // Past the two bytes of the start-of-image marker, which both callers have matched before the
  // walk.
  size_t i = 2;
  for (;;) {
    while (i < n && b[i] != 0xFF) ++i;  // stray bytes, as decoders skip them
    while (i < n && b[i] == 0xFF) ++i;  // fill bytes before a marker
    if (i >= n) return cut;
    const unsigned char marker = b[i++];
    if (marker == 0xD9) return "";                      // end of image
    if (marker == 0x01 || IsRestart(marker)) continue;  // no length
    if (i + 2 > n) return cut;
    // The length counts its own two bytes, so 2 is an empty segment and a smaller value would move
    // the walk backwards into the length itself.
    const size_t length = size_t{b[i]} << 8 | b[i + 1];
    if (length < 2) return "is corrupt (a JPEG segment of length " + std::to_string(length) + ")";
    if (i + length > n) return cut;
    // Orientation is taken from the first such segment alone; a later one, or one after a scan has
    // begun, does not replace it.
    if (marker == 0xE1 && !scanned && !layout.app1) {
      layout.app1 = &b[i + 2];
      layout.app1_length = length - 2;
    }
    i += length;
    if (marker == 0xDA) {
      scanned = true;
      const size_t start = i;
      size_t restarts = 0;
      for (;;) {
        while (i + 1 < n && b[i] != 0xFF) ++i;
        if (i + 1 >= n) return cut;
        const unsigned char next = b[i + 1];
        // A stuffed pair FF 00 is data and is passed whole. Of FF FF just the first byte is
        // passed, as the second may itself begin a marker.
        if (next == 0x00 || next == 0xFF) {
          i += next == 0x00 ? 2 : 1;
        } else if (IsRestart(next)) {
          ++restarts;
          i += 2;
        } else {
          // Leaves `i` on the 0xFF of the marker, where the outer loop picks it up as the next
          // segment.
          break;
        }
      }
      // Each restart marker takes two bytes out of the count: 100 bytes with 3 restarts add 94. A
      // progressive file comes here once for each of its scans.
      layout.scan_bytes += i - start - 2 * restarts;
    }
  }
}

// Every scan of a progressive file can make libjpeg go over the image's blocks again, however few
// bytes it has, so this bounds the time a small file can take.
constexpr int kMaxJpegScans = 1000;

// `pub` has to stay the first member: libjpeg hands the callbacks a pointer to it, which they cast
// back to the whole structure. The message lives here and not on the stack, so that it is still
// there after the jump.
struct JpegErrors {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that this handler does not return. It jumps to the setjmp of the member
// function that is running, so each function that calls into libjpeg and can fail has to set the
// jump point itself before its first such call.
extern "C" void JpegErrorExit(j_common_ptr cinfo) {
  JpegErrors* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings that say nothing of the pixels pass silently; the others say the
// data is damaged, and refuse the file.
extern "C" void JpegEmit(j_common_ptr cinfo, int level) {
  // libjpeg passes -1 for a warning and 0 or more for traces.
  if (level >= 0) return;  // a trace
  const int code = cinfo->err->msg_code;
  if (code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM ||
      code == JWRN_BOGUS_ICC)
    return;
  // Takes the same way out as a fatal error. libjpeg would otherwise go on after damaged data and
  // fill in pixels of its own.
  JpegErrorExit(cinfo);
}

extern "C" void JpegSilent(j_common_ptr) {}

// libjpeg calls this while it works, also while it gathers the scans of a multi-scan file before
// the first row comes out. The callback has no return value, so the way to stop is the jump, taken
// at scan 1001.
extern "C" void JpegProgress(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    JpegErrors* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
    std::longjmp(e->jump, 1);
  }
}

// libjpeg, as OpenCV's decoder sets it up (grfmt_jpeg.cpp), with an error
// manager that prints nothing and a source that is the file's bytes.
class JpegReader {
 public:
  // The structures are zeroed first so that the destructor can run even if ReadHeader was not
  // called: jpeg_destroy_decompress does nothing when no memory manager has been set.
  JpegReader(const unsigned char* data, size_t size) : data_(data), size_(size) {
    std::memset(&cinfo_, 0, sizeof cinfo_);
    std::memset(&errors_, 0, sizeof errors_);
    std::memset(&progress_, 0, sizeof progress_);
    cinfo_.err = jpeg_std_error(&errors_.pub);
    errors_.pub.error_exit = JpegErrorExit;
    errors_.pub.emit_message = JpegEmit;
    errors_.pub.output_message = JpegSilent;
    progress_.progress_monitor = JpegProgress;
  }
  ~JpegReader() { jpeg_destroy_decompress(&cinfo_); }
  // libjpeg's structure holds pointers to errors_ and progress_ inside this object; a copy would
  // go on pointing into the first one.
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  // "" or what libjpeg found wrong.
  std::string ReadHeader() {
    // setjmp returns 0 when called and non-zero when a handler jumps back, so this return is the
    // way out of every libjpeg failure below.
    if (setjmp(errors_.jump)) return errors_.message;
    jpeg_create_decompress(&cinfo_);
    // Set after jpeg_create_decompress, which clears the structure except for its error manager
    // and client data.
    cinfo_.progress = &progress_;
    // libjpeg reads straight from the caller's bytes without copying them, up to the end of
    // Decode.
    jpeg_mem_src(&cinfo_, data_, static_cast<unsigned long>(size_));
    if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK) return "it holds no image";
    return "";
  }

  const jpeg_decompress_struct& Info() const { return cinfo_; }

  // Into `out`, of the header's size: BGR when it has three channels (from
  // colour or CMYK), else grey. "" or what libjpeg found wrong.
  std::string Decode(cv::Mat& out, long max_memory) {
    // One row of four bytes a pixel, 2560 bytes for 640 pixels. It is built before setjmp, so that
    // a jump back still leaves by a normal return that frees it.
    std::vector<unsigned char> cmyk(cinfo_.num_components == 4 ? size_t{cinfo_.image_width} * 4
                                                               : 0);
    if (setjmp(errors_.jump)) return errors_.message;
    // Possible only once ReadHeader has run, since the memory manager is made there.
    cinfo_.mem->max_memory_to_use = max_memory;
    // OpenCV asks for RGB and swaps it; libjpeg-turbo gives BGR itself.
    const bool four = cinfo_.num_components == 4;
    // The four-component rows are stored as three bytes a pixel below, which would run past the
    // rows of a grey matrix.
    if (four && out.channels() != 3) return "four components read as grey";
    cinfo_.out_color_space = four ? JCS_CMYK : out.channels() == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo_);
    // Compared before any row is read, because libjpeg writes rows directly into `out` and trusts
    // them to be wide enough.
    if (cinfo_.output_width != static_cast<JDIMENSION>(out.cols) ||
        cinfo_.output_height != static_cast<JDIMENSION>(out.rows) ||
        cinfo_.output_components != (four ? 4 : out.channels())) {
      jpeg_abort_decompress(&cinfo_);
      return "its output is not of its header's size";
    }
    for (int y = 0; y < out.rows; ++y) {
      JSAMPROW row = four ? cmyk.data() : out.ptr<unsigned char>(y);
      if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) {
        jpeg_abort_decompress(&cinfo_);
        return "its data ends early";
      }
      if (four) {
        // OpenCV's icvCvt_CMYK2BGR_8u_C4C3R (four components are read as
        // colour).
        unsigned char* dst = out.ptr<unsigned char>(y);
        for (int x = 0; x < out.cols; ++x) {
          const unsigned char* p = &cmyk[4 * size_t(x)];
          // The stored inks are inverted, 255 meaning none, so each colour is the black value less
          // a share of it. With k = 200, an ink byte of 255 gives 200, and one of 0 gives 200 -
          // (255 * 200 >> 8) = 1. p[0] makes red, p[2] blue.
          const int k = p[3];
          dst[3 * x] = static_cast<unsigned char>(k - ((255 - p[2]) * k >> 8));
          dst[3 * x + 1] = static_cast<unsigned char>(k - ((255 - p[1]) * k >> 8));
          dst[3 * x + 2] = static_cast<unsigned char>(k - ((255 - p[0]) * k >> 8));
        }
      }
    }
    // libjpeg reads on to the end of the image here, so damage it warns of at this point still
    // refuses the file.
    jpeg_finish_decompress(&cinfo_);
    return "";
  }

 private:
  const unsigned char* data_;
  size_t size_;
  jpeg_decompress_struct cinfo_;
  JpegErrors errors_;
  jpeg_progress_mgr progress_;
};

// ---------------------------------------------------------------------------
// TIFF through libtiff, as OpenCV's decoder reads it for 8-bit output
// (grfmt_tiff.cpp: TIFFReadRGBAStrip and TIFFReadRGBATile), with handlers of
// its own that print nothing.

struct TiffSource {
  const unsigned char* data;
  // `pos` stays at or below `size`: TiffSeek clamps it and TiffRead advances by no more than what
  // is left. The subtraction in TiffRead depends on that.
  size_t size, pos;
  std::string error;  // libtiff's first error
};

// At the end of the data the count returned is less than asked for, down to 0, which is how
// libtiff learns that the file is too short.
tmsize_t TiffRead(thandle_t h, void* buffer, tmsize_t n) {
  TiffSource& s = *reinterpret_cast<TiffSource*>(h);
  if (n < 0) return 0;
  const size_t count = std::min<size_t>(static_cast<size_t>(n), s.size - s.pos);
  std::memcpy(buffer, s.data + s.pos, count);
  s.pos += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return 0; }
// The offset type is unsigned, so a backward move comes as a huge number and relies on
// wrap-around: from 100, an offset of -20 gives 80. A target past the end, or one that wrapped
// below 0, is clamped to the end, and the position returned then differs from the one asked for.
toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
  TiffSource& s = *reinterpret_cast<TiffSource*>(h);
  toff_t to = s.pos;
  if (whence == SEEK_SET) to = offset;
  if (whence == SEEK_CUR) to += offset;
  if (whence == SEEK_END) to = s.size + offset;
  s.pos = static_cast<size_t>(std::min<toff_t>(to, s.size));
  return s.pos;
}
// There is nothing to close, as the bytes belong to the caller.
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return reinterpret_cast<TiffSource*>(h)->size; }
int TiffMap(thandle_t, void**, toff_t*) { return 0; }  // read, as OpenCV does
void TiffUnmap(thandle_t, void*, toff_t) {}

// libtiff, loaded the first time a TIFF file is read: with what it pulls in
// (libLerc, libjbig, liblzma, libzstd) it would cost every run of the other
// formats some 2 ms of start-up. The calls' types are libtiff's own.
struct TiffLibrary {
  // decltype does not evaluate its operand, so these declarations take the functions' types from
  // the header without making the program link to the library.
  decltype(&::TIFFClientOpenExt) ClientOpenExt = nullptr;
  decltype(&::TIFFClose) Close = nullptr;
  decltype(&::TIFFGetField) GetField = nullptr;
  decltype(&::TIFFIsTiled) IsTiled = nullptr;
  decltype(&::TIFFNumberOfStrips) NumberOfStrips = nullptr;
  decltype(&::TIFFNumberOfTiles) NumberOfTiles = nullptr;
  decltype(&::TIFFOpenOptionsAlloc) OpenOptionsAlloc = nullptr;
  decltype(&::TIFFOpenOptionsFree) OpenOptionsFree = nullptr;
  decltype(&::TIFFOpenOptionsSetErrorHandlerExtR) OpenOptionsSetErrorHandlerExtR = nullptr;
  decltype(&::TIFFOpenOptionsSetMaxSingleMemAlloc) OpenOptionsSetMaxSingleMemAlloc = nullptr;
  decltype(&::TIFFOpenOptionsSetWarningHandlerExtR) OpenOptionsSetWarningHandlerExtR = nullptr;
  decltype(&::TIFFRGBAImageOK) RGBAImageOK = nullptr;
  decltype(&::TIFFReadRGBAStrip) ReadRGBAStrip = nullptr;
  decltype(&::TIFFReadRGBATile) ReadRGBATile = nullptr;
  decltype(&::TIFFTileSize64) TileSize64 = nullptr;
  decltype(&::TIFFVStripSize64) VStripSize64 = nullptr;
};

const TiffLibrary& LoadTiff() {
  TiffLibrary t;
  ::dlerror();
  // RTLD_NOW resolves the library's symbols here, so that a broken installation fails with a
  // message and not in the middle of a decode. RTLD_LOCAL keeps them from serving other libraries.
  void* handle = ::dlopen(TORVANE_TIFF_SONAME, RTLD_NOW | RTLD_LOCAL);
  std::string missing;
  // With no library every pointer becomes null. The first name not found is kept for the message.
  auto Load = [&](auto& function, const char* name) {
    function =
        handle != nullptr
            ? reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name))
            : nullptr;
    if (function == nullptr && missing.empty()) missing = name;
  };
  Load(t.ClientOpenExt, "TIFFClientOpenExt");
  Load(t.Close, "TIFFClose");
  Load(t.GetField, "TIFFGetField");
  Load(t.IsTiled, "TIFFIsTiled");
  Load(t.NumberOfStrips, "TIFFNumberOfStrips");
  Load(t.NumberOfTiles, "TIFFNumberOfTiles");
  Load(t.OpenOptionsAlloc, "TIFFOpenOptionsAlloc");
  Load(t.OpenOptionsFree, "TIFFOpenOptionsFree");
  Load(t.OpenOptionsSetErrorHandlerExtR, "TIFFOpenOptionsSetErrorHandlerExtR");
  Load(t.OpenOptionsSetMaxSingleMemAlloc, "TIFFOpenOptionsSetMaxSingleMemAlloc");
  Load(t.OpenOptionsSetWarningHandlerExtR, "TIFFOpenOptionsSetWarningHandlerExtR");
  Load(t.RGBAImageOK, "TIFFRGBAImageOK");
  Load(t.ReadRGBAStrip, "TIFFReadRGBAStrip");
  Load(t.ReadRGBATile, "TIFFReadRGBATile");
  Load(t.TileSize64, "TIFFTileSize64");
  Load(t.VStripSize64, "TIFFVStripSize64");
  // Tested before `missing`, which is also filled when the library did not load. In that case
  // dlsym was not called, so dlerror still holds the reason dlopen gave.
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw InputError(std::string("TIFF images need ") + TORVANE_TIFF_SONAME +
                     ", which cannot be loaded: " + (why != nullptr ? why : "unknown error"));
  }
  if (!missing.empty())
    throw InputError(std::string("TIFF images need ") + TORVANE_TIFF_SONAME + " with " + missing);
  // Reached with a full table, and initialised once. The library stays loaded for the life of the
  // process because these pointers lead into it.
  static const TiffLibrary loaded = t;
  return loaded;
}

// Loaded once; a failure is retried on the next TIFF file.
const TiffLibrary& Tiff() {
  static std::mutex mutex;
  static const TiffLibrary* library = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  // LoadTiff may throw; the pointer then stays null, the lock is released on the way out, and the
  // next call tries again.
  if (library == nullptr) library = &LoadTiff();
  return *library;
}

// `user` is the TiffSource given to the open options. Later errors mostly follow from the first,
// so the first is the one kept. Returning 1 tells libtiff that the message is dealt with, so its
// global handlers do not print it.
int TiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  TiffSource& s = *static_cast<TiffSource*>(user);
  if (s.error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, ap);
    s.error = (module && *module ? std::string(module) + ": " : std::string()) + text;
  }
  return 1;
}
int TiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A TIFF handle exists only after Tiff() has succeeded once, so this call finds the library loaded
// and does not throw inside a destructor.
struct TiffCloser {
  void operator()(TIFF* t) const { Tiff().Close(t); }
};

// ---------------------------------------------------------------------------
// What the header of a file says, before its data is decoded.

enum class Format { kPng, kJpeg, kTiff, kBmp, kPnm, kWebp };

struct Probe {
  Format format = Format::kPng;
  cv::Size size;        // as decoded, before the orientation
  int channels = 3;     // of cv::IMREAD_ANYCOLOR's result
  int orientation = 0;  // EXIF's, applied after decoding (PNG, JPEG)
  PngLayout png;
  // Holds a reader whose header has been read. Decode carries on from that state, so it serves for
  // one decode.
  std::unique_ptr<JpegReader> jpeg;
  // Blocks of 8x8 coefficients over all components; it sets both the least scan data accepted and
  // the memory libjpeg may use.
  uint64_t jpeg_blocks = 0;
  // Declared before `tiff` because members are destroyed in reverse order: libtiff calls back into
  // this source while it closes.
  std::unique_ptr<TiffSource> tiff_source;
  std::unique_ptr<TIFF, TiffCloser> tiff;
  uint32_t tile_width = 0, tile_height = 0;  // TIFF: OpenCV's tile_width0, tile_height0
  uint16_t tiff_orientation = ORIENTATION_TOPLEFT;

  // The size the caller will receive, known before decoding: 640x480 with orientation 6 gives
  // 480x640. TIFF has its own field because DecodeTiffProbe turns the picture itself, while
  // ApplyOrientation serves the others.
  cv::Size Final() const {
    const bool t =
        Transposes(orientation) ||
        (format == Format::kTiff &&
         (tiff_orientation == ORIENTATION_LEFTTOP || tiff_orientation == ORIENTATION_RIGHTTOP ||
          tiff_orientation == ORIENTATION_RIGHTBOT || tiff_orientation == ORIENTATION_LEFTBOT));
    return t ? cv::Size(size.height, size.width) : size;
  }
};

const char* const kReadHere = "PNG, JPEG, TIFF, BMP, PBM/PGM/PPM or WebP";

// The range from tab to carriage return covers line feed, vertical tab and form feed too. Unlike
// isspace, the answer does not depend on the locale.
bool Space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool Digit(int c) { return c >= '0' && c <= '9'; }

// The decoder OpenCV would pick (loadsave.cpp, findDecoder), in its order;
// the formats read here, or the name of one refused, or "" when OpenCV has
// none.
bool Detect(const std::vector<unsigned char>& b, Format& format, std::string& refused) {
  const size_t n = b.size();
  // The length is passed along with the signature because several signatures contain zero bytes,
  // at which strlen would stop.
  auto starts = [&](const char* s, size_t len) {
    return n >= len && std::memcmp(b.data(), s, len) == 0;
  };
  // The comma sets the format first and then returns true; the refusals below set `refused` in the
  // same way and return false.
  if (starts("BM", 2)) return format = Format::kBmp, true;
  if (starts("#?RGBE", 6) || starts("#?RADIANCE", 10)) return refused = "Radiance HDR", false;
  if (starts("\xFF\xD8\xFF", 3)) return format = Format::kJpeg, true;
  if (n >= 32) {
    // Just the first 32 bytes are offered. ProbeWebp asks again with the same 32 and relies on the
    // length test here.
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(b.data(), 32, &f) == VP8_STATUS_OK) return format = Format::kWebp, true;
  }
  if (starts("\x59\xA6\x6A\x95", 4)) return refused = "Sun raster", false;
  // The blank after the digit belongs to the signature: "P5" followed by a letter is not taken as
  // one of these formats.
  if (n >= 3 && b[0] == 'P' && Space(b[2])) {
    if (b[1] >= '1' && b[1] <= '6') return format = Format::kPnm, true;
    if (b[1] == '7') return refused = "PAM", false;
    if (b[1] == 'f' || b[1] == 'F') return refused = "PFM", false;
  }
  if (starts("II\x2A\x00", 4) || starts("MM\x00\x2A", 4) || starts("II\x2B\x00", 4) ||
      starts("MM\x00\x2B", 4))
    return format = Format::kTiff, true;
  if (IsPng(b.data(), n)) return format = Format::kPng, true;
  if (starts("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12) ||
      starts("\xFF\x4F\xFF\x51", 4))
    return refused = "JPEG 2000", false;
  if (starts("\x76\x2F\x31\x01", 4)) return refused = "OpenEXR", false;
  // `refused` is left as it came, empty, by which ProbeBytes tells an unknown file from a known
  // format that it turns down.
  return false;
}

// What follows the file's name when its data cannot hold its pixels.
std::string CannotHold(uint64_t bytes, const char* data, const cv::Size& size) {
  return "is cut short (its " + std::to_string(bytes) + " bytes of " + data + " cannot hold " +
         SizeText(size) + " pixels)";
}

// ---- PNG

std::string ProbePng(const std::vector<unsigned char>& b, const ImageLimits& limits, Probe& p) {
  // eXIf as libpng keeps it for OpenCV: the first one with a byte order,
  // before the image data, else after it.
  const unsigned char* exif[2] = {nullptr, nullptr};
  size_t exif_length[2] = {0, 0};
  // The callback keeps pointers into `b` and copies nothing; they are used below, while `b` is
  // still there.
  std::string problem = WalkPngChunks(b, p.png, [&](const PngChunk& c) {
    const int after = c.after_data ? 1 : 0;
    if (std::strcmp(c.type, "eXIf") == 0 && !exif[after] && c.length >= 2 &&
        (c.data[0] == 'M' || c.data[0] == 'I') && c.data[1] == c.data[0]) {
      exif[after] = c.data;
      exif_length[after] = c.length;
    }
  });
  if (!problem.empty()) return problem;
  const PngHeader& h = p.png.header;
  problem = ImageSizeProblem(h.width, h.height, limits.max_pixels);
  if (!problem.empty()) return problem;
  // The casts lose nothing, because ImageSizeProblem has refused sides over 2^20.
  p.size = cv::Size(static_cast<int>(h.width), static_cast<int>(h.height));
  // Colour type 0 is plain grey. Palette, grey with alpha and the colour types come out with three
  // channels.
  p.channels = h.colour_type == 0 ? 1 : 3;
  // Data before the pixels is preferred. With neither present, the second slot is chosen, is null,
  // and the orientation stays 0.
  const int which = exif[0] ? 0 : 1;
  if (exif[which]) p.orientation = ExifWalk(exif[which], exif_length[which]).Orientation();
  return "";
}

cv::Mat DecodePngProbe(const std::vector<unsigned char>& b, const Probe& p,
                       const std::string& what_path) {
  cv::Mat image;
  // The general decoder runs when the fast one returns false for the file.
  if (!DecodePngFast(b, p.png, image))
    image = DecodePng(b, p.png, PngPixels::kAnyColour, what_path);
  return image;
}

// ---- JPEG

std::string ProbeJpeg(const std::vector<unsigned char>& b, const ImageLimits& limits, Probe& p) {
  JpegLayout layout;
  // The walk comes before libjpeg is involved: it makes sure the markers lead to the end of the
  // image, and it collects the scan bytes and the EXIF segment needed below.
  std::string problem = WalkJpeg(b, layout);
  if (!problem.empty()) return problem;
  p.jpeg = std::make_unique<JpegReader>(b.data(), b.size());
  problem = p.jpeg->ReadHeader();
  if (!problem.empty()) return "is a damaged JPEG file (" + problem + ")";
  const jpeg_decompress_struct& info = p.jpeg->Info();
  problem = ImageSizeProblem(info.image_width, info.image_height, limits.max_pixels);
  if (!problem.empty()) return problem;
  p.size = cv::Size(static_cast<int>(info.image_width), static_cast<int>(info.image_height));
  // Four-component files count as colour, which Decode requires of them.
  p.channels = info.num_components > 1 ? 3 : 1;
  for (int c = 0; c < info.num_components; ++c)
    p.jpeg_blocks +=
        uint64_t{info.comp_info[c].width_in_blocks} * info.comp_info[c].height_in_blocks;
  // Each block of each component takes a Huffman code for its DC value and
  // one for its first AC run at least (a sequential file), or the DC code of
  // a progressive file's first DC scan; arithmetic coding, none.
  const uint64_t bits = info.arith_code ? 0 : info.progressive_mode ? 1 : 2;
  if (layout.scan_bytes * 8 < p.jpeg_blocks * bits)
    return CannotHold(layout.scan_bytes, "scan data", p.size);
  // The six bytes are the EXIF identifier. They are skipped without being compared: for other
  // contents ExifWalk finds no 0x2A where it looks for it and gives 0.
  if (layout.app1 && layout.app1_length > 6)
    p.orientation = ExifWalk(layout.app1 + 6, layout.app1_length - 6).Orientation();
  return "";
}

cv::Mat DecodeJpegProbe(const Probe& p, const std::string& what_path) {
  cv::Mat image(p.size, p.channels == 3 ? CV_8UC3 : CV_8UC1);
  // libjpeg's own memory, of which a progressive or multi-scan file keeps
  // every block's coefficients.
  const uint64_t memory = p.jpeg_blocks * 128 + (uint64_t{64} << 20);
  // A block is 64 coefficients of two bytes, hence 128, with 64 MiB on top for everything else.
  // For 4800 blocks that is 614400 bytes more than the 64 MiB.
  const std::string problem = p.jpeg->Decode(image, static_cast<long>(memory));
  if (!problem.empty()) throw InputError(what_path + " is a damaged JPEG file (" + problem + ")");
  return image;
}

// ---- TIFF

// The bytes that the strips or tiles hold within the file.
uint64_t TiffDataBytes(TIFF* tif, size_t file_size) {
  const bool tiled = Tiff().IsTiled(tif) != 0;
  const uint32_t count = tiled ? Tiff().NumberOfTiles(tif) : Tiff().NumberOfStrips(tif);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  // libtiff returns pointers to arrays of its own, which must not be freed. Without them the
  // answer is 0, so an uncompressed file is refused as too short.
  if (!Tiff().GetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      !Tiff().GetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
      !offsets || !counts)
    return 0;
  // Each range is clipped to the file: in a file of 1000 bytes, an offset of 900 with a count of
  // 300 adds 100, and an offset of 1000 or more adds nothing.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (offsets[i] < file_size) total += std::min<uint64_t>(counts[i], file_size - offsets[i]);
  return total;
}

std::string ProbeTiff(const std::vector<unsigned char>& b, const ImageLimits& limits, Probe& p) {
  // Allocated on its own so that its address stays the same: libtiff holds it as the handle for
  // its reads and as the target of the error handler.
  p.tiff_source = std::make_unique<TiffSource>(TiffSource{b.data(), b.size(), 0, std::string()});
  TIFFOpenOptions* options = Tiff().OpenOptionsAlloc();
  if (!options) throw std::bad_alloc();
  Tiff().OpenOptionsSetErrorHandlerExtR(options, TiffError, p.tiff_source.get());
  Tiff().OpenOptionsSetWarningHandlerExtR(options, TiffWarning, p.tiff_source.get());
  // No allocation of libtiff's own beyond what a legitimate image of the
  // limit needs.
  const uint64_t most = std::max<uint64_t>(
      {uint64_t{16} << 20, b.size(), std::min(limits.max_pixels, kMaxSide * kMaxSide) * 8});
  // Eight bytes a pixel cover four 16-bit samples. The floor is 16 MiB, or the file's size if
  // larger. The pixel limit is capped at 2^40 before it is multiplied, so the product stays within
  // 64 bits.
  Tiff().OpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(most));
  p.tiff.reset(Tiff().ClientOpenExt("", "r", reinterpret_cast<thandle_t>(p.tiff_source.get()),
                                    TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                                    TiffUnmap, options));
  // Freed whether or not the file opened; libtiff has taken over what it needs from the options by
  // then.
  Tiff().OpenOptionsFree(options);
  const std::string damaged = "is a damaged TIFF file (";
  // libtiff's own first message is preferred; `what` is used when it gave none.
  auto error = [&](const std::string& what) {
    return damaged + (p.tiff_source->error.empty() ? what : p.tiff_source->error) + ")";
  };
  TIFF* tif = p.tiff.get();
  // libtiff's errors, even those it reads on after, say the file is damaged.
  if (!tif || !p.tiff_source->error.empty()) return error("it does not open");

  // OpenCV's TiffDecoder::readHeader.
  uint32_t width = 0, height = 0;
  uint16_t photometric = 0;
  if (!Tiff().GetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !Tiff().GetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
      !Tiff().GetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    return error("no width, height or photometric interpretation");
  const bool grey = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
  uint16_t bpp = 8, ncn = grey ? 1 : 3;
  // One bit is the value the TIFF format assumes when the tag is absent; the 8 above is
  // overwritten in that case.
  if (!Tiff().GetField(tif, TIFFTAG_BITSPERSAMPLE, &bpp)) bpp = 1;
  // When the tag gives nothing, `ncn` keeps the value set above, 1 for grey and 3 otherwise.
  Tiff().GetField(tif, TIFFTAG_SAMPLESPERPIXEL, &ncn);
  std::string problem = ImageSizeProblem(width, height, limits.max_pixels);
  if (!problem.empty()) return problem;
  p.size = cv::Size(static_cast<int>(width), static_cast<int>(height));
  int channels = 0;
  if (ncn == 3 && photometric == PHOTOMETRIC_LOGLUV) {
    channels = 3;
  } else {
    // Samples deeper than 8 bits are judged as 8-bit for palettes and higher photometric values,
    // and for sample counts other than 1, 3 and 4. A 16-bit palette file is thus checked as 8-bit,
    // while a 16-bit RGB file stays at 16.
    const uint16_t header_bpp =
        bpp > 8 && (photometric > 2 || (ncn != 1 && ncn != 3 && ncn != 4)) ? uint16_t{8} : bpp;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    Tiff().GetField(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
    if (ncn < 1 || ncn > 4) return damaged + std::to_string(ncn) + " samples per pixel)";
    const bool integer = sample_format == SAMPLEFORMAT_UINT || sample_format == SAMPLEFORMAT_INT;
    switch (header_bpp) {
      case 1:
      case 8:
      case 10:
      case 12:
      case 14:
      case 16:
        if (!integer) return damaged + "a sample format its bit depth does not have)";
        // Examples: an 8-bit palette gives 3 even though it stores one sample; RGB with alpha
        // gives 4; grey gives 1 even if it has a second sample.
        channels = header_bpp == 8 && photometric == PHOTOMETRIC_PALETTE ? 3 : !grey ? ncn : 1;
        break;
      case 32:
        if (sample_format != SAMPLEFORMAT_IEEEFP && sample_format != SAMPLEFORMAT_INT)
          return damaged + "a sample format its bit depth does not have)";
        channels = ncn;
        break;
      case 64:
        if (sample_format != SAMPLEFORMAT_IEEEFP)
          return damaged + "a sample format its bit depth does not have)";
        channels = ncn;
        break;
      default:
        return damaged + std::to_string(header_bpp) + " bits per sample)";
    }
  }
  // Any count above 1 is decoded as BGR, so two or four samples also become 3 here.
  p.channels = channels > 1 ? 3 : 1;

  // OpenCV's TiffDecoder::readData, for 8-bit output.
  Tiff().GetField(tif, TIFFTAG_ORIENTATION, &p.tiff_orientation);
  char message[1024] = {0};
  // Asks libtiff whether its RGBA interface can handle this kind of image before anything is
  // allocated for the pixels.
  if (!Tiff().RGBAImageOK(tif, message)) return damaged + message + ")";
  const bool tiled = Tiff().IsTiled(tif) != 0;
  uint32_t tw = width, th = 0;
  if (tiled) {
    if (!Tiff().GetField(tif, TIFFTAG_TILEWIDTH, &tw) ||
        !Tiff().GetField(tif, TIFFTAG_TILELENGTH, &th))
      return error("no tile size");
  } else {
    Tiff().GetField(tif, TIFFTAG_ROWSPERSTRIP, &th);
  }
  if (tw == 0) tw = width;
  // A strip height of UINT32_MAX is the format's default and means a single strip for the whole
  // image; no value at all is treated in the same way. Replacing it keeps the cast to int and the
  // loop in DecodeTiffProbe valid.
  if (th == 0 || (!tiled && th == UINT32_MAX)) th = height;
  const uint32_t kMaxTile = 1u << 24;
  // The sides are tested before the product. At most 2^24 each, with 4 samples of 8 bytes, they
  // give 2^53, so the 64-bit product cannot wrap. Tiles of 4096x4096 with 4 samples of 16 bits
  // come to 2^27 and pass.
  if (static_cast<int>(tw) <= 0 || tw > kMaxTile || static_cast<int>(th) <= 0 || th > kMaxTile ||
      ncn > 4 || bpp > 64 || uint64_t{tw} * th * ncn * std::max(1, bpp / 8) >= (uint64_t{1} << 30))
    return damaged + "tiles of " + Dimensions(tw, th) + " pixels)";
  // A tile may be much larger than the picture it belongs to, and the decoder needs a buffer for a
  // whole one, so the pixel limit is applied to it as well.
  if (tiled && uint64_t{tw} * th > limits.max_pixels)
    return "declares tiles of " + Dimensions(tw, th) + " pixels, more than the " +
           std::to_string(limits.max_pixels) + " an image may have here";
  p.tile_width = tw;
  p.tile_height = th;

  // The bytes its strips or tiles decode to, and the most they can come
  // from.
  uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG;
  Tiff().GetField(tif, TIFFTAG_COMPRESSION, &compression);
  Tiff().GetField(tif, TIFFTAG_PLANARCONFIG, &planar);
  // 0 stands for "no limit known", for which the test of the data's length is left out.
  uint64_t ratio = 0;
  switch (compression) {
    case COMPRESSION_NONE:
      ratio = 1;
      break;
    case COMPRESSION_PACKBITS:
      // Two bytes of PackBits, a count and a value, give at most 128 bytes, which is 64 to 1.
      ratio = 64;
      break;
    case COMPRESSION_LZW:
      // The LZW table has 4096 entries, so a code cannot stand for a longer string than that, and
      // a code takes more than one byte.
      ratio = 4096;
      break;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      ratio = kDeflateRatio;
      break;
    default:
      break;  // JPEG, CCITT and others: any size from a few bytes
  }
  if (ratio > 0) {
    // With separate planes each sample has strips of its own, and the strip size covers one plane,
    // hence the factor; the number of tiles already counts every plane.
    const uint64_t need =
        tiled ? uint64_t(Tiff().TileSize64(tif)) * Tiff().NumberOfTiles(tif)
              : uint64_t(Tiff().VStripSize64(tif, height)) *
                    (planar == PLANARCONFIG_SEPARATE ? std::max<uint16_t>(ncn, 1) : 1);
    const uint64_t have = TiffDataBytes(tif, b.size());
    // For example, a 100x100 picture with three 8-bit samples decodes to 30000 bytes; in PackBits,
    // 468 bytes could give at most 29952 and are refused, while 469 pass.
    if (have * ratio < need) return CannotHold(have, "image data", p.size);
  }
  return "";
}

cv::Mat DecodeTiffProbe(const Probe& p, const std::string& what_path) {
  TIFF* tif = p.tiff.get();
  const int width = p.size.width, height = p.size.height;
  const int tw = static_cast<int>(p.tile_width), th = static_cast<int>(p.tile_height);
  const bool tiled = Tiff().IsTiled(tif) != 0;
  const int orientation = p.tiff_orientation;
  // For these orientations the strips are placed from the last rows of the picture upwards.
  const bool vert_flip = orientation == ORIENTATION_BOTRIGHT ||
                         orientation == ORIENTATION_RIGHTBOT ||
                         orientation == ORIENTATION_BOTLEFT || orientation == ORIENTATION_LEFTBOT;
  cv::Mat image(p.size, p.channels == 3 ? CV_8UC3 : CV_8UC1);
  // A strip of more rows than the image fills only the image's.
  const size_t buffer_rows = tiled ? size_t(th) : size_t(std::min(th, height));
  // One 32-bit word a pixel. The tile width is that of the file, so a tile that hangs over the
  // right edge still fits.
  std::vector<uint32_t> buffer(size_t(tw) * buffer_rows);
  const unsigned char* rgba = reinterpret_cast<const unsigned char*>(buffer.data());
  bool failed = false;
  // `y` moves by whole strips or tiles, as libtiff wants the first row of one. The height is at
  // most 2^20 and `th` at most 2^24, so the sum stays within an int.
  for (int y = 0; y < height && !failed; y += th) {
    const int tile_height = std::min(th, height - y);
    // With 100 rows in strips of 32, the strip at y = 0 goes to row 68 when flipped, and the last
    // one, 4 rows at y = 96, goes to row 0.
    const int img_y = vert_flip ? height - y - tile_height : y;
    for (int x = 0; x < width; x += tw) {
      const int tile_width = std::min(tw, width - x);
      const unsigned char* start = rgba;
      if (!tiled) {
        failed = !Tiff().ReadRGBAStrip(tif, static_cast<uint32_t>(y), buffer.data());
      } else {
        failed = !Tiff().ReadRGBATile(tif, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                      buffer.data());
        // A tile comes back in full height with its lowest row first, so the rows beyond the
        // picture's edge lie at the start of the buffer. For a tile of 256 rows with 44 in the
        // picture, 212 are skipped. A short strip has no such rows.
        start += size_t(th - tile_height) * tw * 4;  // tiles fill from the bottom up
      }
      if (failed) break;
      for (int i = 0; i < tile_height; ++i) {
        // Rows of the buffer are `tw` apart even where fewer pixels are used.
        const unsigned char* s = start + size_t(i) * tw * 4;
        // Reverses the rows, since row 0 of the buffer is the lowest of the strip: with 4 rows at
        // img_y = 96, it goes to row 99.
        unsigned char* d =
            image.ptr<unsigned char>(img_y + tile_height - i - 1) + size_t(x) * p.channels;
        // libtiff's bytes are in the order red, green, blue, alpha, and are swapped for BGR. The
        // grey weights add up to 16384, which is 2^14, and 8192 rounds to nearest, so white stays
        // 255.
        if (p.channels == 3) {
          for (int k = 0; k < tile_width; ++k, s += 4, d += 3)
            d[0] = s[2], d[1] = s[1], d[2] = s[0];
        } else {
          // OpenCV's icvCvt_BGRA2Gray_8u_C4C1R with the red and blue swapped.
          for (int k = 0; k < tile_width; ++k, s += 4)
            d[k] =
                static_cast<unsigned char>((s[0] * 4899 + s[1] * 9617 + s[2] * 1868 + 8192) >> 14);
        }
      }
    }
  }
  // libtiff reads on after an error in a strip or tile; the file is
  // damaged all the same.
  if (failed || !p.tiff_source->error.empty())
    throw InputError(what_path + " is a damaged TIFF file (" +
                     (p.tiff_source->error.empty() ? std::string("its data does not decode")
                                                   : p.tiff_source->error) +
                     ")");
  // OpenCV's fixOrientationPartial.
  switch (orientation) {
    // The transposing cases exchange width and height, which is the size Probe::Final() has
    // already promised the caller.
    case ORIENTATION_RIGHTTOP:
    case ORIENTATION_LEFTBOT:
      cv::flip(image, image, -1);
      cv::transpose(image, image);
      break;
    case ORIENTATION_LEFTTOP:
    case ORIENTATION_RIGHTBOT:
      cv::transpose(image, image);
      break;
    default:
      break;
  }
  return image;
}

// ---- BMP, read as OpenCV's BmpDecoder reads it (grfmt_bmp.cpp), so that it
// neither throws (which cv::imdecode reports on stderr) nor reads past the
// end.

// Bounded little-endian reads at a position.
struct Cursor {
  // Just Has checks the bounds. The reads trust it, so each of them needs a Has that covers its
  // bytes first.
  const std::vector<unsigned char>& b;
  uint64_t pos = 0;
  // The position is compared before the subtraction, so one past the end gives false instead of a
  // wrapped, huge remainder.
  bool Has(uint64_t n) const { return pos <= b.size() && b.size() - pos >= n; }
  int Byte() { return b[pos++]; }
  int Word() {
    const int v = b[pos] | b[pos + 1] << 8;
    pos += 2;
    return v;
  }
  int32_t DWord() {
    const int32_t v = Little32(&b[pos]);
    pos += 4;
    return v;
  }
};

// Walks the run-length codes as OpenCV's decoder does (8 or 4 bits), in
// pixels of a row; "" when it ends within the data with every row filled.
std::string WalkBmpRle(const std::vector<unsigned char>& b, uint64_t offset, int bpp, int width,
                       int height, int src_pitch) {
  const std::string cut = "is cut short (its run-length data ends before its last row)";
  const std::string bad = "is corrupt (a run-length code beyond the end of a row)";
  // An offset beyond the data is possible here; the first Has then fails and the file counts as
  // cut short.
  Cursor c{b, offset};
  int64_t x = 0, y = 0;
  // Moves on by `count` pixels and wraps at the row's end: with a width of 10, 5 pixels from x = 8
  // fill 2, go to the next row and end at x = 3. It stops at the last row, whatever is left of the
  // count.
  auto fill = [&](int64_t count) {  // FillUniColor, with y and x
    do {
      const int64_t take = std::min(count, width - x);
      count -= take;
      x += take;
      if (x >= width) {
        x = 0;
        if (++y >= height) break;
      }
    } while (count > 0);
  };
  // Set when an 8-bit run has just filled its row, so that the end-of-line code that usually
  // follows does not count as a further row.
  bool line_end = false;
  for (;;) {
    if (!c.Has(2)) return cut;
    // A first byte other than 0 is a run of that many pixels. After 0, the second byte is an
    // order: 0 ends the line, 1 ends the picture, 2 moves the position, and more than 2 is the
    // number of literal pixels that follow.
    const int len = c.Byte(), code = c.Byte();
    if (len != 0) {
      if (x + len > width) return bad;
      if (bpp == 8) {
        const int64_t before = y;
        fill(len);
        line_end = y != before;
        if (y >= height) break;
      } else {
        // Here x may come to rest at the width without a change of row; the end-of-line code below
        // then fills 0 pixels, and that moves to the next row.
        x += len;
      }
    } else if (code > 2) {
      if (x + code > width) return bad;
      // Literal pixels are padded to an even number of bytes: 5 pixels take 6 bytes at 8 bits, and
      // 3 rounded up to 4 at 4 bits.
      const int size = bpp == 8 ? (code + 1) & ~1 : (((code + 1) >> 1) + 1) & ~1;
      if (size >= src_pitch + 32) return bad;
      if (!c.Has(size)) return cut;
      c.pos += size;
      x += code;
      line_end = false;
    } else if (bpp == 8) {
      int64_t x_shift = width - x, y_shift = height - y;
      // Skipped for an end of line right after a full row, when x is already 0.
      if (code || !line_end || x_shift < width) {
        if (code == 2) {
          if (!c.Has(2)) return cut;
          x_shift = c.Byte();
          y_shift = c.Byte();
        }
        // The end of the picture keeps both starting values and so overshoots: at x = 3, y = 1 of
        // a 10x4 picture it moves 7 + 3 * 10 = 37 pixels where 27 are left. A move of 2 across and
        // 1 down is 12 pixels.
        if (code != 0) x_shift += y_shift * width;
        if (y >= height) break;
        fill(x_shift);
        if (y >= height) break;
      }
      line_end = false;
      if (y >= height) break;
    } else {
      // In 4-bit data, codes 0 and 1 both go to the end of the row. A move uses its horizontal
      // byte; the vertical one is read so that the next code starts at the right place.
      int64_t x_shift = width - x;
      if (code == 2) {
        if (!c.Has(2)) return cut;
        x_shift = c.Byte();
        c.Byte();
      }
      fill(x_shift);
      if (y >= height) break;
    }
  }
  return "";
}

std::string ProbeBmp(const std::vector<unsigned char>& b, const ImageLimits& limits, Probe& p) {
  const std::string cut = "is cut short (a BMP file without its whole header)";
  const std::string corrupt = "is corrupt (a BMP header OpenCV does not read)";
  // Position 10 holds the offset of the pixel data, followed at 14 by the size of the second
  // header.
  Cursor c{b, 10};
  if (!c.Has(8)) return cut;
  const int32_t offset = c.DWord(), size = c.DWord();
  if (size <= 0) return corrupt;
  int width = 0, height = 0, bpp = 0, rle = 0;
  bool ok = false;
  if (size >= 36) {
    // Four of the 36 bytes are the size field, already read.
    if (!c.Has(36 - 4)) return cut;
    width = c.DWord();
    height = c.DWord();
    // The word holds the number of planes in its low half and the bit depth in its high half:
    // 0x00180001 gives 24.
    bpp = c.DWord() >> 16;
    rle = c.DWord();
    if (rle < 0 || rle > 3) return corrupt;
    // Past the image's byte size and its two resolutions, to the number of palette entries used.
    c.pos += 12;
    const int32_t used = c.DWord();
    if (bpp == 32 && rle == 3 && size >= 56) {
      c.pos += 4;
      if (!c.Has(16)) return cut;
      c.pos += 16;
    }
    // The file header is 14 bytes, so this is the end of both headers, where the palette or the
    // colour masks begin, whatever was read above.
    c.pos = 14 + uint64_t(size);
    if (width > 0 && height != 0 &&
        (((bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32) && rle == 0) ||
         ((bpp == 16 || bpp == 32) && (rle == 0 || rle == 3)) || (bpp == 4 && rle == 2) ||
         (bpp == 8 && rle == 1))) {
      ok = true;
      if (bpp <= 8) {
        if (used < 0 || used > 256) return corrupt;
        // A count of 0 means a full palette: 256 entries of four bytes, 1024 in all, at 8 bits.
        if (!c.Has(uint64_t(used == 0 ? 1 << bpp : used) * 4)) return cut;
      } else if (bpp == 16 && rle == 3) {
        if (!c.Has(12)) return cut;
        const int red = c.DWord(), green = c.DWord(), blue = c.DWord();
        // Masks of 5-5-5 bits are marked by a depth of 15, those of 5-6-5 keep 16, and other masks
        // are refused.
        if (blue == 0x1f && green == 0x3e0 && red == 0x7c00)
          bpp = 15;
        else if (!(blue == 0x1f && green == 0x7e0 && red == 0xf800))
          ok = false;
      } else if (bpp == 16 && rle == 0) {
        bpp = 15;
      }
    }
  } else if (size == 12) {
    // The old 12-byte header has 16-bit sides and palette entries of three bytes, so a 4-bit file
    // needs 3 << 4 = 48 bytes of palette.
    if (!c.Has(8)) return cut;
    width = c.Word();
    height = c.Word();
    bpp = c.DWord() >> 16;
    rle = 0;
    if (width > 0 && height != 0 && (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32)) {
      if (bpp <= 8 && !c.Has(uint64_t(3) << bpp)) return cut;
      ok = true;
    }
  }
  if (!ok) return corrupt;
  // The smallest int has no positive counterpart, so it is refused before std::abs. Other negative
  // heights are valid and mean rows stored from the top down.
  if (height == INT32_MIN) return corrupt;
  height = std::abs(height);
  std::string problem = ImageSizeProblem(uint64_t(width), uint64_t(height), limits.max_pixels);
  if (!problem.empty()) return problem;
  // OpenCV's decoder takes less than 2^30 bytes of pixels.
  if (uint64_t(width) * height * 3 >= (uint64_t{1} << 30))
    return "declares " + Dimensions(width, height) + " pixels, more than a BMP file read here";
  if (offset < 0) return corrupt;
  p.size = cv::Size(width, height);
  // Rows are padded to a multiple of four bytes: 5 pixels at 24 bits are 15 bytes and take 16. The
  // depth of 15 is a mark for pixels that still occupy 16 bits.
  const int src_pitch = ((width * (bpp != 15 ? bpp : 16) + 7) / 8 + 3) & -4;
  if (rle == 1 || rle == 2) {
    problem = WalkBmpRle(b, uint64_t(offset), bpp, width, height, src_pitch);
    if (!problem.empty()) return problem;
    const uint64_t data = b.size() > uint64_t(offset) ? b.size() - offset : 0;
    // The end and move codes can cover many pixels with a few bytes, so a walk that succeeds does
    // not show that the size is plausible. This sets a floor: a 1024x1024 picture needs at least
    // 1024 bytes.
    if (data * 1024 < uint64_t(width) * height) return CannotHold(data, "run-length data", p.size);
  } else {
    const uint64_t need = uint64_t(src_pitch) * height;
    // An offset at or past the end leaves 0 bytes, and the subtraction is not made.
    const uint64_t data = b.size() > uint64_t(offset) ? b.size() - offset : 0;
    if (data < need) return CannotHold(data, "image data", p.size);
  }
  p.channels = 0;  // OpenCV's decoder decides by the palette
  return "";
}

// ---- PBM, PGM, PPM, read as OpenCV's PxMDecoder reads them (grfmt_pxm.cpp).

// OpenCV's ReadNumber; false where it would throw (a byte that is not part
// of a number, the end of the data, a number over INT_MAX).
bool PnmNumber(Cursor& c, int& value, int max_digits = 0) {
  if (!c.Has(1)) return false;
  int code = c.Byte();
  while (!Digit(code)) {
    // A comment runs to the end of its line and may come before any number.
    if (code == '#') {
      do {
        if (!c.Has(1)) return false;
        code = c.Byte();
      } while (code != '\n' && code != '\r');
      if (!c.Has(1)) return false;
      code = c.Byte();
    } else if (Space(code)) {
      while (Space(code)) {
        if (!c.Has(1)) return false;
        code = c.Byte();
      }
    } else {
      return false;
    }
  }
  int64_t v = 0;
  int digits = 0;
  do {
    v = v * 10 + (code - '0');
    // Tested after each digit, so `v` is at most INT32_MAX before it is multiplied by 10 and stays
    // well within 64 bits.
    if (v > INT32_MAX) return false;
    ++digits;
    // Leaves before the next byte is read, so that the digits of a plain PBM may stand side by
    // side: "101" is three pixels.
    if (max_digits != 0 && digits >= max_digits) break;
    // The byte that ends a number is consumed. After the last header number this is the single
    // blank before binary pixels, so the position is then at the first pixel.
    if (!c.Has(1)) return false;
    code = c.Byte();
  } while (Digit(code));
  value = static_cast<int>(v);
  return true;
}

std::string ProbePnm(const std::vector<unsigned char>& b, const ImageLimits& limits, Probe& p) {
  const std::string corrupt = "is corrupt (a PBM/PGM/PPM header OpenCV does not read)";
  // Starts at the digit; Detect has made sure of three bytes.
  Cursor c{b, 1};
  const int kind = c.Byte() - '0';  // 1 to 6, as Detect found
  const int bpp = kind == 1 || kind == 4 ? 1 : kind == 2 || kind == 5 ? 8 : 24;
  const bool binary = kind >= 4;
  int width = 0, height = 0, maxval = 1;
  // The reads are in the order of the file, and a bitmap has no maximum, which then stays 1. A
  // failed read stops the chain.
  if (!PnmNumber(c, width) || !PnmNumber(c, height) || (bpp != 1 && !PnmNumber(c, maxval)) ||
      maxval > 65535)
    return corrupt;
  if (width <= 0 || height <= 0 || maxval <= 0) return corrupt;
  std::string problem = ImageSizeProblem(uint64_t(width), uint64_t(height), limits.max_pixels);
  if (!problem.empty()) return problem;
  p.size = cv::Size(width, height);
  p.channels = bpp == 24 ? 3 : 1;
  const int sample = maxval > 255 ? 2 : 1;
  const int channels = bpp == 24 ? 3 : 1;
  if (binary) {
    // In bits, rounded up to bytes: a bitmap row of 10 pixels takes 2 bytes, and a row of 10
    // colour pixels with 16-bit samples takes 60.
    const uint64_t pitch = (uint64_t(width) * bpp * sample + 7) / 8;
    const uint64_t data = b.size() - c.pos;
    if (data < pitch * height) return CannotHold(data, "image data", p.size);
  } else {
    // Every value as OpenCV reads them, a byte each at least.
    const uint64_t values = uint64_t(width) * height * channels;
    // This cheap comparison comes first, so that a large declared size with little data is refused
    // without reading the values.
    const uint64_t data = b.size() - c.pos;
    if (data < values) return CannotHold(data, "image data", p.size);
    for (uint64_t i = 0; i < values; ++i) {
      int v = 0;
      if (!PnmNumber(c, v, bpp == 1 ? 1 : 0))
        return "is cut short (its values end before its last pixel, or hold something else)";
    }
  }
  return "";
}

// ---- WebP

std::string ProbeWebp(const std::vector<unsigned char>& b, const ImageLimits& limits, Probe& p) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(b.data(), 32, &f) != VP8_STATUS_OK) return "is not a WebP file";
  // Negative sides become 0 before they turn unsigned, so that they are reported as 0 and not as
  // huge numbers.
  std::string problem = ImageSizeProblem(uint64_t(std::max(f.width, 0)),
                                         uint64_t(std::max(f.height, 0)), limits.max_pixels);
  if (!problem.empty()) return problem;
  p.size = cv::Size(f.width, f.height);
  p.channels = 3;
  return "";
}

// ---------------------------------------------------------------------------

const char* FormatName(Format f) {
  switch (f) {
    case Format::kPng:
      return "PNG";
    case Format::kJpeg:
      return "JPEG";
    case Format::kTiff:
      return "TIFF";
    case Format::kBmp:
      return "BMP";
    case Format::kPnm:
      return "PBM/PGM/PPM";
    default:
      return "WebP";
  }
}

// The header's checks; throws InputError.
void ProbeBytes(const std::vector<unsigned char>& bytes, const std::string& what_path,
                const ImageLimits& limits, Probe& p) {
  if (bytes.empty()) throw InputError(what_path + " is empty");
  std::string refused;
  if (!Detect(bytes, p.format, refused)) {
    if (refused.empty()) throw InputError(what_path + " is not an image that can be decoded");
    throw InputError(what_path + " is a " + refused + " image, a format not read here (" +
                     kReadHere + ")");
  }
  std::string problem;
  switch (p.format) {
    case Format::kPng:
      problem = ProbePng(bytes, limits, p);
      // The data is looked at only when the header has passed, as it relies on the layout that
      // ProbePng fills.
      if (problem.empty()) problem = PngDataProblem(p.png);
      break;
    case Format::kJpeg:
      problem = ProbeJpeg(bytes, limits, p);
      break;
    case Format::kTiff:
      problem = ProbeTiff(bytes, limits, p);
      break;
    case Format::kBmp:
      problem = ProbeBmp(bytes, limits, p);
      break;
    case Format::kPnm:
      problem = ProbePnm(bytes, limits, p);
      break;
    case Format::kWebp:
      problem = ProbeWebp(bytes, limits, p);
      break;
  }
  if (!problem.empty()) throw InputError(what_path + " " + problem);
}

// The pixels of a probed file; throws InputError.
cv::Mat DecodeProbed(const std::vector<unsigned char>& bytes, const std::string& what_path,
                     Probe& p) {
  cv::Mat image;
  switch (p.format) {
    case Format::kPng:
      image = DecodePngProbe(bytes, p, what_path);
      break;
    case Format::kJpeg:
      image = DecodeJpegProbe(p, what_path);
      break;
    case Format::kTiff:
      image = DecodeTiffProbe(p, what_path);
      break;
    default:
      // OpenCV's own decoder, which the checks have made sure reads within
      // the file and allocates what the file holds.
      try {
        // Reached for BMP, PNM and WebP.
        image = OpenCvDecode(bytes, cv::IMREAD_ANYCOLOR);
      } catch (const cv::Exception& e) {
        throw InputError(what_path + " cannot be decoded: " + ExceptionText(e));
      }
      if (image.empty())
        throw InputError(what_path + " is a damaged " + FormatName(p.format) +
                         " file (it does not decode)");
      // Callers have accepted the file by the probed size, so a decoder that comes to another size
      // must not hand its picture on.
      if (image.size() != p.size)
        throw InputError(what_path + " decodes to " + SizeText(image.size()) +
                         " pixels, not its header's " + SizeText(p.size));
      break;
  }
  // Just the PNG and JPEG probes set this value; for the other formats it is 0 and nothing is
  // turned.
  ApplyOrientation(p.orientation, image);
  if (image.depth() != CV_8U) {
    cv::Mat eight;
    // 16-bit values keep their high part: 32768 becomes 128, and 65535 rounds to 256 and saturates
    // at 255. Other depths are clipped without scaling.
    image.convertTo(eight, CV_8U, image.depth() == CV_16U ? 1.0 / 256 : 1.0);
    image = eight;
  }
  if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2BGR);
  if (image.channels() != 1 && image.channels() != 3)
    throw InputError(what_path + " has " + std::to_string(image.channels()) +
                     " channels; grey or colour images are read");
  return image;
}

ImageLimits CurrentLimits() {
  ImageLimits limits;
  limits.max_pixels = MaxPixels();
  return limits;
}

}  // namespace

// The calling thread's own limit, if it has one, goes before the process's.
uint64_t MaxPixels() { return t_max_pixels != 0 ? t_max_pixels : g_max_pixels.load(); }

void SetMaxPixels(uint64_t max_pixels) {
  g_max_pixels.store(max_pixels != 0 ? max_pixels : kDefaultMaxPixels);
}

// The value before is kept so that scopes can nest. Objects have to end on the thread that made
// them, the last one first.
ScopedMaxPixels::ScopedMaxPixels(uint64_t max_pixels) : previous_(t_max_pixels) {
  // 0 asks for the default; stored as it is, it would mean the process's limit instead.
  t_max_pixels = max_pixels != 0 ? max_pixels : kDefaultMaxPixels;
}

ScopedMaxPixels::~ScopedMaxPixels() { t_max_pixels = previous_; }

std::string ImageSizeProblem(uint64_t width, uint64_t height, uint64_t max_pixels) {
  const std::string declares = "declares " + Dimensions(width, height) + " pixels";
  if (width == 0 || height == 0) return declares;
  // Has to come before the product: with both sides at most 2^20 it is at most 2^40 and cannot
  // wrap. A picture exactly at the limit is accepted.
  if (width > kMaxSide || height > kMaxSide)
    return declares + ", a side over the " + std::to_string(kMaxSide) +
           " pixels an image may have here";
  if (width * height > max_pixels)
    return declares + ", more than the " + std::to_string(max_pixels) + " an image may have here";
  return "";
}

std::vector<unsigned char> ReadFileBytes(const std::string& path, const std::string& what) {
  std::vector<unsigned char> bytes;
  const int err = torvane::io::ReadFile(path, kMaxImageBytes, bytes);
  // ReadFile returns an errno value; the one for a file over the limit gets a sentence of its own,
  // and the rest use the system's text.
  if (err == EFBIG)
    throw InputError(what + " " + path + " is larger than any image read here (512 MiB)");
  if (err != 0) throw InputError("cannot read " + what + " " + path + ": " + std::strerror(err));
  return bytes;
}

// Looks at the structure of JPEG and PNG files without decoding them. For other formats the empty
// answer says only that they were not examined.
std::string ImageProblem(const std::vector<unsigned char>& bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    JpegLayout layout;
    return WalkJpeg(bytes, layout);
  }
  if (IsPng(bytes.data(), bytes.size())) {
    PngLayout layout;
    return WalkPngChunks(bytes, layout);
  }
  return "";
}

cv::Mat DecodeImageBytes(const std::vector<unsigned char>& bytes, const std::string& what_path,
                         const ImageLimits& limits) {
  Probe p;
  ProbeBytes(bytes, what_path, limits, p);
  // An empty size means that the caller expects none in particular.
  if (!limits.size.empty() && p.Final() != limits.size)
    throw InputError(what_path + " is " + SizeText(p.Final()) + ", not the expected " +
                     SizeText(limits.size));
  return DecodeProbed(bytes, what_path, p);
}

cv::Mat ReadImage(const std::string& path, const std::string& what) {
  return DecodeImageBytes(ReadFileBytes(path, what), what + " " + path, CurrentLimits());
}

void ReadPair(const std::string& left_path, const std::string& right_path, const cv::Size& size,
              cv::Mat& left, cv::Mat& right) {
  // Taken once, so that both images are held to the same limit even if another thread changes it
  // in between.
  const ImageLimits limits = CurrentLimits();
  const std::string left_what = "left image " + left_path, right_what = "right image " + right_path;
  // Both headers first: a frame of another size is refused before either
  // image is decoded.
  const std::vector<unsigned char> left_bytes = ReadFileBytes(left_path, "left image");
  // Declared after the bytes it points into, so it is destroyed before them; the same holds for
  // the right image.
  Probe l;
  ProbeBytes(left_bytes, left_what, limits, l);
  if (!size.empty() && l.Final() != size)
    throw InputError(left_what + " is " + SizeText(l.Final()) + ", not the first left image's " +
                     SizeText(size));
  const std::vector<unsigned char> right_bytes = ReadFileBytes(right_path, "right image");
  Probe r;
  ProbeBytes(right_bytes, right_what, limits, r);
  if (r.Final() != l.Final())
    throw InputError(left_what + " (" + SizeText(l.Final()) + ") and " + right_what + " (" +
                     SizeText(r.Final()) + ") differ in size");
  // The outputs are not touched until both headers have been accepted. If the right image then
  // fails to decode, `left` already holds the new picture.
  left = DecodeProbed(left_bytes, left_what, l);
  right = DecodeProbed(right_bytes, right_what, r);
}

double MsSince(std::chrono::steady_clock::time_point start) {
  // The steady clock does not jump when the system's time is set, so the difference is not
  // negative.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string SizeText(const cv::Size& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Takes 64-bit numbers, unlike SizeText, because the sizes a header declares are reported before
// it is known that they fit an int.
std::string Dimensions(uint64_t w, uint64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

std::string ExceptionText(const cv::Exception& e) {
  // `err` is the bare message, while what() adds the source position and function; it serves when
  // there is no message.
  return e.err.empty() ? std::string(e.what()) : e.err;
}

}  // namespace torvane_depth
