// Ground-truth maps and Middlebury's measures (to be written).
#include "truth.hpp"

#include "options.hpp"

namespace torvane_depth {

cv::Mat ReadTruth(const std::string& path, double) {
  throw InputError("cannot read ground truth " + path + ": not supported yet");
}

// Sums raw counts, so a ratio taken from a total weights each part by its size.
TruthCounts& TruthCounts::operator+=(const TruthCounts& o) {
  known += o.known;
  matched += o.matched;
  bad1 += o.bad1;
  bad2 += o.bad2;
  bad4 += o.bad4;
  return *this;
}
// An empty count gives 0 instead of dividing by zero.
double TruthCounts::MatchedShare() const { return known ? double(matched) / known : 0; }
double TruthCounts::Bad(int pixels) const {
  // A limit of 3 or more reads bad4; the divisor is `matched`, not `known`.
  const uint64_t n = pixels <= 1 ? bad1 : pixels <= 2 ? bad2 : bad4;
  return matched ? double(n) / matched : 0;
}

TruthCounts CompareWithTruth(const cv::Mat&, const cv::Mat&, const std::string&) { return {}; }

}  // namespace torvane_depth
