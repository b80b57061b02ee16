// The initialisation parameters record, its file and its printed form.
#include "torvane/init_parameters.hpp"

#include "storage.hpp"

namespace torvane {

InitParameters::InitParameters() : name("0"), framerate(60), calib_params(nullptr) {}

InitParameters::InitParameters(const std::string& name, const int& framerate,
                               const CalibrationParameters* calib_params)
    : name(name), framerate(framerate), calib_params(calib_params) {}

InitParameters::~InitParameters() = default;

ErrorCode InitParameters::Load(const std::string& path) {
  std::string new_name;
  int new_framerate = 0;
  if (!detail::ReadRecordFile(path, [&](const cv::FileStorage& fs) {
        cv::read(fs["name"], new_name, std::string());
        cv::read(fs["framerate"], new_framerate, 0);
      }))
    return ERROR_FILE_OPEN_FAILED;
  name.swap(new_name);
  framerate = new_framerate;
  return SUCCESS;
}

ErrorCode InitParameters::Save(const std::string& path) {
  return detail::SaveToFile(path, [this](cv::FileStorage& fs) {
    // cv::write, not operator<<, which takes a text starting with '{', '[',
    // '}' or ']' for the start or end of a collection.
    cv::write(fs, "name", name);
    fs << "framerate" << framerate;
  });
}

}  // namespace torvane

std::ostream& operator<<(std::ostream& os, const torvane::InitParameters& params) {
  return os << "name: " << params.name << ", framerate: " << params.framerate;
}
