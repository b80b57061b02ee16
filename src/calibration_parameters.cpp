// The stereo calibration record, its files and its printed form.
#include "torvane/calibration_parameters.hpp"

#include <array>

#include "calibration_files.hpp"
#include "storage.hpp"

namespace torvane {
namespace {

constexpr std::array<const char*, 6> kKeys = {"M1", "D1", "M2", "D2", "R", "T"};

// The record's fields, in key order.
std::array<cv::Mat*, 6> Fields(CalibrationParameters& p) {
  return {&p.M1, &p.D1, &p.M2, &p.D2, &p.R, &p.T};
}

// Reads keys [first, last) of kKeys from `path` into `values`. False when the
// file cannot be opened (its line written).
bool ReadKeys(const std::string& path, size_t first, size_t last, std::array<cv::Mat, 6>& values) {
  return detail::ReadRecordFile(path, [&](const cv::FileStorage& fs) {
    for (size_t i = first; i < last; ++i) cv::read(fs[kKeys[i]], values[i], cv::Mat());
  });
}

// Puts a matrix that was read into `field` with the effect of reading
// straight into it: same size and type reuse the field's storage (records
// sharing it see the new values); otherwise the field gets the new matrix,
// or becomes empty for an absent key.
void Store(cv::Mat& field, const cv::Mat& value) {
  if (!value.empty() && !field.empty() && field.type() == value.type() &&
      field.dims == value.dims && field.size == value.size) {
    value.copyTo(field);
  } else {
    field = value;
  }
}

// Every key is read before any field changes, so a failed read leaves the
// record exactly as it was.
void StoreAll(CalibrationParameters& p, const std::array<cv::Mat, 6>& values) {
  const std::array<cv::Mat*, 6> fields = Fields(p);
  for (size_t i = 0; i < fields.size(); ++i) Store(*fields[i], values[i]);
}

}  // namespace

namespace detail {

ErrorCode LoadCalibration(CalibrationParameters& params, const std::string& intrinsics_path,
                          const std::string& extrinsics_path, std::string* failed_path) {
  std::array<cv::Mat, 6> values;
  const std::string* failed = nullptr;
  if (!ReadKeys(intrinsics_path, 0, 4, values))
    failed = &intrinsics_path;
  else if (!ReadKeys(extrinsics_path, 4, 6, values))
    failed = &extrinsics_path;
  if (failed != nullptr) {
    if (failed_path != nullptr) *failed_path = *failed;
    return ERROR_FILE_OPEN_FAILED;
  }
  StoreAll(params, values);
  return SUCCESS;
}

}  // namespace detail

CalibrationParameters::CalibrationParameters() = default;

CalibrationParameters::CalibrationParameters(const cv::Mat& M1, const cv::Mat& D1,
                                             const cv::Mat& M2, const cv::Mat& D2, const cv::Mat& R,
                                             const cv::Mat& T)
    : M1(M1), D1(D1), M2(M2), D2(D2), R(R), T(T) {}

CalibrationParameters::~CalibrationParameters() = default;

ErrorCode CalibrationParameters::Load(const std::string& path) {
  std::array<cv::Mat, 6> values;
  if (!ReadKeys(path, 0, kKeys.size(), values)) return ERROR_FILE_OPEN_FAILED;
  StoreAll(*this, values);
  return SUCCESS;
}

ErrorCode CalibrationParameters::Load(const std::string& intrinsics_path,
                                      const std::string& extrinsics_path) {
  return detail::LoadCalibration(*this, intrinsics_path, extrinsics_path, nullptr);
}

ErrorCode CalibrationParameters::Save(const std::string& path) {
  const std::array<cv::Mat*, 6> fields = Fields(*this);
  return detail::SaveToFile(path, [&](cv::FileStorage& fs) {
    for (size_t i = 0; i < kKeys.size(); ++i) fs << kKeys[i] << *fields[i];
  });
}

}  // namespace torvane

std::ostream& operator<<(std::ostream& os, const torvane::CalibrationParameters& params) {
  return os << "M1: " << params.M1 << ", D1: " << params.D1 << ", M2: " << params.M2
            << ", D2: " << params.D2 << ", R: " << params.R << ", T: " << params.T;
}
