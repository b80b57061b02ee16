// The camera identity record, its file and its printed form.
#include "torvane/camera_information.hpp"

#include <algorithm>

#include "storage.hpp"

namespace torvane {
namespace {

// Loading gathers the fields into a temporary record, brings both ids into the 16-bit range and
// only then replaces the object. Saving writes the same six keys that loading looks up, and
// printing shows the ids in hexadecimal without disturbing the caller's number base.
unsigned short SaturateId(int value) {
  return static_cast<unsigned short>(std::clamp(value, 0, 65535));
}

}  // namespace

ErrorCode CameraInformation::Load(const std::string& path) {
  // Filling a separate record leaves the object unchanged when the file cannot be opened.
  CameraInformation read;
  int pid_value = 0, vid_value = 0;
  if (!detail::ReadRecordFile(path, [&](const cv::FileStorage& fs) {
        // An absent key yields the default given here, so no old value survives a successful load.
        cv::read(fs["sn"], read.sn, std::string());
        cv::read(fs["ver"], read.ver, std::string());
        cv::read(fs["pro"], read.pro, std::string());
        cv::read(fs["mfr"], read.mfr, std::string());
        cv::read(fs["pid"], pid_value, 0);
        cv::read(fs["vid"], vid_value, 0);
      }))
    return ERROR_FILE_OPEN_FAILED;
  // A plain cast would wrap 70000 to 4464; clamping gives 65535, and -5 gives 0.
  read.pid = SaturateId(pid_value);
  read.vid = SaturateId(vid_value);
  *this = std::move(read);
  return SUCCESS;
}

ErrorCode CameraInformation::Save(const std::string& path) {
  return detail::SaveToFile(path, [this](cv::FileStorage& fs) {
    // cv::write, not operator<<, which takes a text starting with '{', '[',
    // '}' or ']' for the start or end of a collection.
    cv::write(fs, "sn", sn);
    cv::write(fs, "ver", ver);
    cv::write(fs, "pro", pro);
    cv::write(fs, "mfr", mfr);
    fs << "pid" << static_cast<int>(pid) << "vid" << static_cast<int>(vid);
  });
}

}  // namespace torvane

std::ostream& operator<<(std::ostream& os, const torvane::CameraInformation& info) {
  // std::hex stays set on a stream, so the caller's base is remembered and put back afterwards.
  const std::ios_base::fmtflags base = os.flags() & std::ios_base::basefield;
  os << "sn: " << info.sn << ", ver: " << info.ver << ", pro: " << info.pro << ", mfr: " << info.mfr
     << ", pid: 0x" << std::hex << info.pid << ", vid: 0x" << info.vid;
  os.setf(base, std::ios_base::basefield);
  return os;
}
