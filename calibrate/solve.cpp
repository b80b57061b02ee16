#include "solve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <opencv2/calib3d.hpp>
#include <string>
#include <utility>
#include <vector>

#include "input_error.hpp"

namespace torvane_calibrate {
namespace {

using torvane_depth::InputError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMinCorners = 6;       // common corners a view needs
constexpr int kMinViews = 3;         // views a calibration needs
constexpr int kCoverageCells = 10;   // the coverage grid is 10 x 10 cells
constexpr int kGridStep = 40;        // px between the cross-validation's image points
constexpr size_t kInitViews = 16;    // views of each camera's first guess
constexpr int kMaxIterations = 100;  // of the joint problem
// cv::undistortPoints' own 5 iterations leave strongly distorted points
// short of their place; these go on, up to 100, to 1e-12.
const cv::TermCriteria kUndistort(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-12);

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The number of distortion terms of `model`, checked.
int ModelTerms(int model) {
  if (model != 5 && model != 8 && model != 12 && model != 14)
    throw InputError("--model must be 5, 8, 12 or 14, not " + std::to_string(model) + ".");
  return model;
}

// OpenCV's order of the distortion terms.
const char* const kTermNames[14] = {"k1", "k2", "p1", "p2", "k3", "k4",   "k5",
                                    "k6", "s1", "s2", "s3", "s4", "taux", "tauy"};

void CheckSettings(const Settings& s, cv::Size image_size) {
  ModelTerms(s.model);
  if (!(s.view_outlier > 1) || !std::isfinite(s.view_outlier))
    throw InputError("the view outlier factor must be a finite number above 1.");
  if (!(s.corner_outlier > 1) || !std::isfinite(s.corner_outlier))
    throw InputError("the corner outlier factor must be a finite number above 1.");
  for (double range : s.ranges)
    if (!(range > 0) || !std::isfinite(range))
      throw InputError("--ranges must hold positive distances in metres.");
  if (!(s.disparity_sigma >= 0) || !std::isfinite(s.disparity_sigma))
    throw InputError("the disparity error must be a finite number of pixels, 0 or more.");
  if (s.threads < 0) throw InputError("the thread count must be 0 or more.");
  if (image_size.width <= 0 || image_size.height <= 0)
    throw InputError("the image size must be positive.");
}

// One view the solve may use: the board points and both cameras' corners,
// and which corners are still kept.
struct View {
  int index = 0;  // in the input
  std::vector<int> ids;
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> left, right;
  std::vector<char> keep;
  int dropped = 0;

  int Kept() const { return static_cast<int>(std::count(keep.begin(), keep.end(), 1)); }
};

// The parameters of a joint solve. The "raw" global parameters are, per
// camera, fx fy cx cy and the model's terms, then R's rotation vector and T.
struct Solution {
  cv::Matx33d M[2];
  std::vector<double> D[2];
  cv::Vec3d r, t;                       // right = R(r) * left + t
  std::vector<cv::Vec3d> rvecs, tvecs;  // each view's board pose in the left camera
};

int CameraParams(int terms) { return 4 + terms; }
int RawGlobals(int terms) { return 2 * CameraParams(terms) + 6; }

std::vector<double> RawVector(const Solution& s, int terms) {
  std::vector<double> v;
  for (int c = 0; c < 2; ++c) {
    v.push_back(s.M[c](0, 0));
    v.push_back(s.M[c](1, 1));
    v.push_back(s.M[c](0, 2));
    v.push_back(s.M[c](1, 2));
    for (int i = 0; i < terms; ++i) v.push_back(s.D[c][i]);
  }
  for (int i = 0; i < 3; ++i) v.push_back(s.r[i]);
  for (int i = 0; i < 3; ++i) v.push_back(s.t[i]);
  return v;
}

void SetRaw(Solution& s, const std::vector<double>& v, int terms) {
  int k = 0;
  for (int c = 0; c < 2; ++c) {
    s.M[c] = cv::Matx33d::eye();
    s.M[c](0, 0) = v[k++];
    s.M[c](1, 1) = v[k++];
    s.M[c](0, 2) = v[k++];
    s.M[c](1, 2) = v[k++];
    s.D[c].assign(v.begin() + k, v.begin() + k + terms);
    k += terms;
  }
  for (int i = 0; i < 3; ++i) s.r[i] = v[k++];
  for (int i = 0; i < 3; ++i) s.t[i] = v[k++];
}

// How each raw global parameter follows the free ones: a change d of
// free[index] changes it by coeff * d; index -1: fixed.
struct Link {
  int index = -1;
  double coeff = 1;
};

std::vector<Link> FreeParameters(const Settings& settings, const Solution& s, int terms,
                                 int& count) {
  std::vector<Link> links(RawGlobals(terms));
  count = 0;
  const int per = CameraParams(terms);
  for (int c = 0; c < 2; ++c) {
    const int base = c * per;
    if (c == 1 && settings.same_focal) {
      // fx and fy of the right camera are those of the left.
      links[base] = links[0];
      links[base + 1] = links[1];
    } else if (settings.fix_aspect_ratio) {
      links[base + 1] = {count++, 1};
      links[base] = {links[base + 1].index, s.M[c](0, 0) / s.M[c](1, 1)};
    } else {
      links[base] = {count++, 1};
      links[base + 1] = {count++, 1};
    }
    if (!settings.fix_principal_point) {
      links[base + 2] = {count++, 1};
      links[base + 3] = {count++, 1};
    }
    for (int i = 0; i < terms; ++i)
      if (!(settings.zero_tangent && (i == 2 || i == 3))) links[base + 4 + i] = {count++, 1};
  }
  for (int i = 0; i < 6; ++i) links[2 * per + i] = {count++, 1};
  return links;
}

cv::Mat DistMat(const std::vector<double>& d) {
  return cv::Mat(1, static_cast<int>(d.size()), CV_64F, const_cast<double*>(d.data())).clone();
}

// Projects the kept corners of `view` at `pose` into both cameras. Fills the
// residuals (observed - projected; rows: left x y per corner, then right)
// and, when asked, the Jacobian of the projections by the raw globals and by
// the view's pose (rvec, tvec).
void ProjectView(const View& view, const Solution& s, const cv::Vec3d& rvec, const cv::Vec3d& tvec,
                 int terms, cv::Mat& residual, cv::Mat* jac_global, cv::Mat* jac_pose) {
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> observed[2];
  for (size_t i = 0; i < view.object.size(); ++i)
    if (view.keep[i]) {
      object.push_back(view.object[i]);
      observed[0].push_back(view.left[i]);
      observed[1].push_back(view.right[i]);
    }
  const int n = static_cast<int>(object.size());
  residual.create(4 * n, 1, CV_64F);
  cv::Vec3d r2, t2;
  cv::Mat dr2dr1, dr2dt1, dr2dr, dr2dt, dt2dr1, dt2dt1, dt2dr, dt2dt;
  cv::composeRT(rvec, tvec, s.r, s.t, r2, t2, dr2dr1, dr2dt1, dr2dr, dr2dt, dt2dr1, dt2dt1, dt2dr,
                dt2dt);
  const int per = CameraParams(terms);
  const bool want = jac_global != nullptr;
  if (want) {
    jac_global->create(4 * n, RawGlobals(terms), CV_64F);
    *jac_global = 0.;
    jac_pose->create(4 * n, 6, CV_64F);
  }
  for (int c = 0; c < 2; ++c) {
    std::vector<cv::Point2d> projected;
    cv::Mat jac;
    const cv::Vec3d& rv = c == 0 ? rvec : r2;
    const cv::Vec3d& tv = c == 0 ? tvec : t2;
    if (want)
      cv::projectPoints(object, rv, tv, s.M[c], DistMat(s.D[c]), projected, jac);
    else
      cv::projectPoints(object, rv, tv, s.M[c], DistMat(s.D[c]), projected);
    for (int i = 0; i < n; ++i) {
      residual.at<double>(2 * c * n + 2 * i) = observed[c][i].x - projected[i].x;
      residual.at<double>(2 * c * n + 2 * i + 1) = observed[c][i].y - projected[i].y;
    }
    if (!want) continue;
    cv::Mat rows = jac_global->rowRange(2 * c * n, 2 * (c + 1) * n);
    cv::Mat pose_rows = jac_pose->rowRange(2 * c * n, 2 * (c + 1) * n);
    // projectPoints: rvec 3, tvec 3, f 2, c 2, then the distortion terms.
    jac.colRange(6, 10 + terms).copyTo(rows.colRange(c * per, (c + 1) * per));
    cv::Mat drot = jac.colRange(0, 3), dt = jac.colRange(3, 6);
    if (c == 0) {
      jac.colRange(0, 6).copyTo(pose_rows);
    } else {
      cv::Mat pr = drot * dr2dr1 + dt * dt2dr1, pt = drot * dr2dt1 + dt * dt2dt1;
      pr.copyTo(pose_rows.colRange(0, 3));
      pt.copyTo(pose_rows.colRange(3, 6));
      cv::Mat gr = drot * dr2dr + dt * dt2dr, gt = drot * dr2dt + dt * dt2dt;
      gr.copyTo(rows.colRange(2 * per, 2 * per + 3));
      gt.copyTo(rows.colRange(2 * per + 3, 2 * per + 6));
    }
  }
}

std::vector<std::vector<cv::Point3f>> ObjectLists(const std::vector<const View*>& views) {
  std::vector<std::vector<cv::Point3f>> lists;
  for (const View* v : views) {
    lists.emplace_back();
    for (size_t i = 0; i < v->object.size(); ++i)
      if (v->keep[i]) lists.back().emplace_back(v->object[i]);
  }
  return lists;
}

std::vector<std::vector<cv::Point2f>> ImageLists(const std::vector<const View*>& views,
                                                 int camera) {
  std::vector<std::vector<cv::Point2f>> lists;
  for (const View* v : views) {
    lists.emplace_back();
    const auto& points = camera == 0 ? v->left : v->right;
    for (size_t i = 0; i < points.size(); ++i)
      if (v->keep[i]) lists.back().emplace_back(points[i]);
  }
  return lists;
}

int FixFlags(const Settings& s) {
  int flags = 0;
  if (s.fix_principal_point) flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
  if (s.fix_aspect_ratio) flags |= cv::CALIB_FIX_ASPECT_RATIO;
  if (s.zero_tangent) flags |= cv::CALIB_ZERO_TANGENT_DIST;
  return flags;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// A first guess of the whole rig: each camera alone (cv::calibrateCamera)
// on up to kInitViews views spread over the set, every view's pose in each
// camera from it, and R and T as the median of the views' relative poses,
// which views of a board in another pose in either camera do not move.
Solution Initialize(const std::vector<const View*>& views, cv::Size size,
                    const Settings& settings) {
  const int terms = ModelTerms(settings.model);
  std::vector<const View*> subset;
  const size_t n = views.size(), take = std::min<size_t>(n, kInitViews);
  for (size_t i = 0; i < take; ++i) subset.push_back(views[i * n / take]);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-8);
  Solution s;
  std::vector<cv::Vec3d> rvecs[2], tvecs[2];
  for (int c = 0; c < 2; ++c) {
    // First without k3, from OpenCV's guess of a distortion-free camera,
    // then with it; the model's further terms start from 0 in the joint
    // problem, which keeps strong distortion from drawing them astray here.
    // A view that this camera alone cannot fit (a board seen in a mirror)
    // leaves the guess, up to a few times.
    std::vector<const View*> own = subset;
    cv::Mat M, d5;
    std::vector<cv::Mat> rv, tv;
    for (int round = 0; round < 3; ++round) {
      M = cv::Mat::eye(3, 3, CV_64F);
      d5 = cv::Mat::zeros(1, 5, CV_64F);
      cv::Mat intrinsic_sigmas, extrinsic_sigmas, per_view;
      cv::calibrateCamera(ObjectLists(own), ImageLists(own, c), size, M, d5, rv, tv,
                          intrinsic_sigmas, extrinsic_sigmas, per_view,
                          FixFlags(settings) | cv::CALIB_FIX_K3, criteria);
      std::vector<double> errors(per_view.begin<double>(), per_view.end<double>());
      const double limit = std::max(1.0, 3 * settings.view_outlier * Median(errors));
      std::vector<const View*> kept;
      for (size_t v = 0; v < own.size(); ++v)
        if (errors[v] <= limit) kept.push_back(own[v]);
      if (kept.size() == own.size() || static_cast<int>(kept.size()) < kMinViews) break;
      own = kept;
    }
    cv::calibrateCamera(ObjectLists(own), ImageLists(own, c), size, M, d5, rv, tv,
                        FixFlags(settings) | cv::CALIB_USE_INTRINSIC_GUESS, criteria);
    cv::Mat D = cv::Mat::zeros(1, terms, CV_64F);
    d5.reshape(1, 1).copyTo(D.colRange(0, 5));
    s.M[c] = cv::Matx33d(M);
    const cv::Mat flat = D.reshape(1, 1);
    s.D[c].assign(flat.ptr<double>(), flat.ptr<double>() + terms);
    for (const View* v : views) {
      std::vector<cv::Point3d> obj;
      std::vector<cv::Point2d> img;
      for (size_t i = 0; i < v->object.size(); ++i)
        if (v->keep[i]) {
          obj.push_back(v->object[i]);
          img.push_back(c == 0 ? v->left[i] : v->right[i]);
        }
      cv::Vec3d r, t;
      cv::solvePnP(obj, img, s.M[c], DistMat(s.D[c]), r, t, false, cv::SOLVEPNP_ITERATIVE);
      rvecs[c].push_back(r);
      tvecs[c].push_back(t);
    }
  }
  if (settings.same_focal) {
    const double fx = 0.5 * (s.M[0](0, 0) + s.M[1](0, 0)), fy = 0.5 * (s.M[0](1, 1) + s.M[1](1, 1));
    for (auto& M : s.M) {
      M(0, 0) = fx;
      M(1, 1) = fy;
    }
  }
  std::vector<double> parts[6];
  for (size_t v = 0; v < views.size(); ++v) {
    cv::Matx33d rl, rr;
    cv::Rodrigues(rvecs[0][v], rl);
    cv::Rodrigues(rvecs[1][v], rr);
    const cv::Matx33d rel = rr * rl.t();
    cv::Vec3d r;
    cv::Rodrigues(rel, r);
    const cv::Vec3d t = tvecs[1][v] - rel * tvecs[0][v];
    for (int i = 0; i < 3; ++i) {
      parts[i].push_back(r[i]);
      parts[3 + i].push_back(t[i]);
    }
  }
  for (int i = 0; i < 3; ++i) {
    s.r[i] = Median(parts[i]);
    s.t[i] = Median(parts[3 + i]);
  }
  s.rvecs = rvecs[0];
  s.tvecs = tvecs[0];
  return s;
}

// One view's share of the normal equations of the joint problem, with the
// global parameters reduced to the free ones.
struct Block {
  cv::Mat jg, jp, residual;  // Jacobians (free globals; pose) and observed - projected
  cv::Mat c, b, e;           // jp'jp, jg'jp, jp'r
  double sse = 0;
};

// Runs `body` over the views [0, n): on the calling thread with `threads`
// 1, else through cv::parallel_for_. Each view is computed alone into its
// own slot, so that the result is the same on any thread count.
template <class Body>
void ForEachView(size_t n, int threads, const Body& body) {
  const cv::Range all(0, static_cast<int>(n));
  if (threads == 1)
    body(all);
  else
    cv::parallel_for_(all, body);
}

void ComputeBlocks(const std::vector<const View*>& views, const Solution& s, int threads,
                   const std::vector<Link>& links, int free, int terms,
                   std::vector<Block>& blocks) {
  blocks.resize(views.size());
  ForEachView(views.size(), threads, [&](const cv::Range& range) {
    for (int v = range.start; v < range.end; ++v) {
      Block& k = blocks[v];
      cv::Mat jraw;
      ProjectView(*views[v], s, s.rvecs[v], s.tvecs[v], terms, k.residual, &jraw, &k.jp);
      k.jg = cv::Mat::zeros(jraw.rows, free, CV_64F);
      for (int j = 0; j < jraw.cols; ++j)
        if (links[j].index >= 0) k.jg.col(links[j].index) += jraw.col(j) * links[j].coeff;
      k.c = k.jp.t() * k.jp;
      k.b = k.jg.t() * k.jp;
      k.e = k.jp.t() * k.residual;
      k.sse = k.residual.dot(k.residual);
    }
  });
}

double Cost(const std::vector<const View*>& views, const Solution& s, int terms, int threads) {
  std::vector<double> sse(views.size());
  ForEachView(views.size(), threads, [&](const cv::Range& range) {
    for (int v = range.start; v < range.end; ++v) {
      cv::Mat residual;
      ProjectView(*views[v], s, s.rvecs[v], s.tvecs[v], terms, residual, nullptr, nullptr);
      sse[v] = residual.dot(residual);
    }
  });
  double total = 0;
  for (double e : sse) total += e;
  return std::isfinite(total) ? total : std::numeric_limits<double>::infinity();
}

// Whether each camera's radial distortion maps radii one to one out to
// `reach[c]` (a distorted radius, in focal lengths): the denominator of the
// rational terms stays positive and the distorted radius grows until it
// gets there. With more terms than the views fix, a solve could otherwise
// drift along directions that fit the corners seen while numerator and
// denominator pass through 0 among them.
bool RadialOneToOne(const Solution& s, const double reach[2]) {
  for (int c = 0; c < 2; ++c) {
    double k[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < s.D[c].size() && i < 8; ++i) k[i] = s.D[c][i];
    double previous = 0;
    for (int i = 1; i <= 1000; ++i) {
      const double r = 5 * reach[c] * i / 1000, r2 = r * r, r4 = r2 * r2, r6 = r4 * r2;
      const double den = 1 + k[5] * r2 + k[6] * r4 + k[7] * r6;
      if (!(den > 0)) return false;
      const double rd = r * (1 + k[0] * r2 + k[1] * r4 + k[4] * r6) / den;
      if (!(rd > previous)) return false;
      if (rd >= reach[c]) break;
      previous = rd;
    }
  }
  return true;
}

// The largest distorted radius of a kept corner in each camera, in focal
// lengths, a little beyond.
void Reach(const std::vector<const View*>& views, const Solution& s, double reach[2]) {
  for (int c = 0; c < 2; ++c) {
    const cv::Matx33d& M = s.M[c];
    reach[c] = 0;
    for (const View* v : views)
      for (size_t i = 0; i < v->keep.size(); ++i)
        if (v->keep[i]) {
          const cv::Point2d& p = c == 0 ? v->left[i] : v->right[i];
          reach[c] =
              std::max(reach[c], std::hypot((p.x - M(0, 2)) / M(0, 0), (p.y - M(1, 2)) / M(1, 1)));
        }
    reach[c] *= 1.05;
  }
}

// Solves a symmetric positive system scaled to a unit diagonal first: the
// parameters differ by orders of magnitude. Falls back to the SVD.
cv::Mat SolveScaled(const cv::Mat& a, const cv::Mat& b, bool invert) {
  const int n = a.rows;
  cv::Mat scale(n, 1, CV_64F);
  for (int i = 0; i < n; ++i) {
    const double d = a.at<double>(i, i);
    scale.at<double>(i) = d > 0 ? 1 / std::sqrt(d) : 1;
  }
  const cv::Mat outer = scale * scale.t();
  const cv::Mat scaled = a.mul(outer);
  cv::Mat x;
  if (invert) {
    if (cv::invert(scaled, x, cv::DECOMP_CHOLESKY) == 0) cv::invert(scaled, x, cv::DECOMP_SVD);
    return x.mul(outer);
  }
  if (!cv::solve(scaled, b.mul(scale), x, cv::DECOMP_CHOLESKY))
    cv::solve(scaled, b.mul(scale), x, cv::DECOMP_SVD);
  return x.mul(scale);
}

// The joint problem of both cameras (Levenberg-Marquardt on the squared
// residuals of every kept corner in both images): the free globals of
// FreeParameters (or only R and T when `intrinsics` is false) and each
// view's board pose, the poses eliminated per view through the Schur
// complement, so that a step costs little more than one pass over the
// corners.
void Refine(const std::vector<const View*>& views, Solution& s, const Settings& settings,
            bool intrinsics) {
  const int terms = settings.model;
  int free = 0;
  std::vector<Link> links;
  if (intrinsics) {
    links = FreeParameters(settings, s, terms, free);
  } else {
    links.resize(RawGlobals(terms));
    for (int i = 0; i < 6; ++i) links[2 * CameraParams(terms) + i] = {free++, 1};
  }
  std::vector<Block> blocks;
  double cost = Cost(views, s, terms, settings.threads), lambda = 1e-3;
  double reach[2];
  Reach(views, s, reach);
  const bool one_to_one = RadialOneToOne(s, reach);
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    ComputeBlocks(views, s, settings.threads, links, free, terms, blocks);
    cv::Mat a = cv::Mat::zeros(free, free, CV_64F), g = cv::Mat::zeros(free, 1, CV_64F);
    for (const Block& k : blocks) {
      a += k.jg.t() * k.jg;
      g += k.jg.t() * k.residual;
    }
    bool accepted = false;
    double next = cost;
    for (int attempt = 0; attempt < 12 && !accepted; ++attempt) {
      cv::Mat reduced = a.clone(), rhs = g.clone();
      reduced.diag() += a.diag() * lambda;
      std::vector<cv::Mat> c_inv(blocks.size());
      for (size_t v = 0; v < blocks.size(); ++v) {
        cv::Mat c = blocks[v].c.clone();
        c.diag() += blocks[v].c.diag() * lambda;
        cv::invert(c, c_inv[v], cv::DECOMP_CHOLESKY);
        const cv::Mat bc = blocks[v].b * c_inv[v];
        reduced -= bc * blocks[v].b.t();
        rhs -= bc * blocks[v].e;
      }
      const cv::Mat step = SolveScaled(reduced, rhs, false);
      Solution trial = s;
      std::vector<double> raw = RawVector(s, terms);
      for (size_t j = 0; j < raw.size(); ++j)
        if (links[j].index >= 0) raw[j] += links[j].coeff * step.at<double>(links[j].index);
      SetRaw(trial, raw, terms);
      for (size_t v = 0; v < blocks.size(); ++v) {
        const cv::Mat dp = c_inv[v] * (blocks[v].e - blocks[v].b.t() * step);
        trial.rvecs[v] += cv::Vec3d(dp.ptr<double>(0));
        trial.tvecs[v] += cv::Vec3d(dp.ptr<double>(3));
      }
      next = one_to_one && !RadialOneToOne(trial, reach)
                 ? std::numeric_limits<double>::infinity()
                 : Cost(views, trial, terms, settings.threads);
      if (next < cost) {
        s = std::move(trial);
        accepted = true;
        lambda = std::max(lambda * 0.1, 1e-12);
      } else {
        lambda *= 10;
      }
    }
    if (!accepted) break;
    // Done when a step gains less than a hundredth of what one residual
    // is worth: what remains moves the parameters only along directions
    // the data hardly fix.
    long rows = 0;
    for (const Block& k : blocks) rows += k.residual.rows;
    const long dof = std::max(1L, rows - free - 6 * static_cast<long>(blocks.size()));
    const bool converged = cost - next <= 1e-2 * next / static_cast<double>(dof);
    cost = next;
    if (converged) break;
  }
}

// A whole solve: the first guess, then the joint problem.
Solution SolveJoint(const std::vector<const View*>& views, cv::Size size,
                    const Settings& settings) {
  Solution s = Initialize(views, size, settings);
  Refine(views, s, settings, true);
  return s;
}

// Residual lengths of the kept corners per camera.
struct ViewErrors {
  double sse[2] = {0, 0};
  int count = 0;
  std::vector<double> length[2];  // per kept corner
};

ViewErrors Errors(const View& view, const Solution& s, size_t slot, int terms) {
  cv::Mat residual;
  ProjectView(view, s, s.rvecs[slot], s.tvecs[slot], terms, residual, nullptr, nullptr);
  ViewErrors e;
  e.count = residual.rows / 4;
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < e.count; ++i) {
      const double dx = residual.at<double>(2 * c * e.count + 2 * i);
      const double dy = residual.at<double>(2 * c * e.count + 2 * i + 1);
      e.sse[c] += dx * dx + dy * dy;
      e.length[c].push_back(std::sqrt(dx * dx + dy * dy));
    }
  return e;
}

// Which views and corners are far off at a solution. A corner is when its
// residual in either image is more than `corner_outlier` times the views'
// median RMS (and over 1 px); a view when a quarter of its corners are, or
// when the RMS of the rest is more than `view_outlier` times the views'
// median in either image (and over 0.5 px).
struct Judgement {
  struct Verdict {
    bool outlier = false;
    double ratio = 0;       // the view's RMS over the median, in its worse image
    std::vector<char> far;  // per kept corner
  };
  std::vector<Verdict> views;
  double median[2] = {0, 0};
};

Judgement Judge(const std::vector<const View*>& views, const Solution& s,
                const Settings& settings) {
  Judgement j;
  std::vector<ViewErrors> errors;
  std::vector<double> rms[3];
  for (size_t v = 0; v < views.size(); ++v) {
    errors.push_back(Errors(*views[v], s, v, settings.model));
    const ViewErrors& e = errors.back();
    for (int c = 0; c < 2; ++c) rms[c].push_back(std::sqrt(e.sse[c] / e.count));
    rms[2].push_back(std::sqrt((e.sse[0] + e.sse[1]) / (2 * e.count)));
  }
  for (int c = 0; c < 2; ++c) j.median[c] = Median(rms[c]);
  const double limit = std::max(settings.corner_outlier * Median(rms[2]), 1.0);
  for (size_t v = 0; v < errors.size(); ++v) {
    const ViewErrors& e = errors[v];
    Judgement::Verdict verdict;
    int far = 0;
    double inlier_sse[2] = {0, 0};
    for (int i = 0; i < e.count; ++i) {
      const bool off = e.length[0][i] > limit || e.length[1][i] > limit;
      verdict.far.push_back(off);
      far += off;
      for (int c = 0; c < 2; ++c)
        if (!off) inlier_sse[c] += e.length[c][i] * e.length[c][i];
    }
    for (int c = 0; c < 2; ++c) {
      const double inlier = far < e.count ? std::sqrt(inlier_sse[c] / (e.count - far)) : 0;
      const double ratio = j.median[c] > 0 ? rms[c][v] / j.median[c] : 0;
      verdict.ratio = std::max(verdict.ratio, ratio);
      verdict.outlier |= (4 * far > e.count && rms[c][v] > 0.5) ||
                         (inlier > 0.5 && inlier > settings.view_outlier * j.median[c]);
    }
    j.views.push_back(std::move(verdict));
  }
  return j;
}

// The RMS error, px, of camera `c`'s kept corners of `view` with the board
// pose that fits that camera alone (the result's intrinsics held).
double AloneRms(const View& view, const Solution& s, int c) {
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> seen;
  for (size_t i = 0; i < view.object.size(); ++i)
    if (view.keep[i]) {
      object.push_back(view.object[i]);
      seen.push_back(c == 0 ? view.left[i] : view.right[i]);
    }
  if (object.size() < 4) return kNaN;
  cv::Vec3d rvec, tvec;
  const cv::Mat dist = DistMat(s.D[c]);
  if (!cv::solvePnP(object, seen, s.M[c], dist, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE))
    return kNaN;
  std::vector<cv::Point2d> projected;
  cv::projectPoints(object, rvec, tvec, s.M[c], dist, projected);
  double sse = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    const cv::Point2d d = seen[i] - projected[i];
    sse += d.dot(d);
  }
  return std::sqrt(sse / static_cast<double>(seen.size()));
}

// The board pose of `view` in the left camera that best fits both cameras
// with the globals of `s` held: from the left camera alone, then refined by
// Gauss-Newton on both.
void FitPose(const View& view, const Solution& s, int terms, cv::Vec3d& rvec, cv::Vec3d& tvec) {
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> left;
  for (size_t i = 0; i < view.object.size(); ++i)
    if (view.keep[i]) {
      object.push_back(view.object[i]);
      left.push_back(view.left[i]);
    }
  cv::solvePnP(object, left, s.M[0], DistMat(s.D[0]), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
  cv::Mat residual, jg, jp;
  ProjectView(view, s, rvec, tvec, terms, residual, nullptr, nullptr);
  double cost = residual.dot(residual);
  for (int iteration = 0; iteration < 30; ++iteration) {
    ProjectView(view, s, rvec, tvec, terms, residual, &jg, &jp);
    cv::Mat step;
    cv::Mat jtj = jp.t() * jp;
    if (!cv::solve(jtj, jp.t() * residual, step, cv::DECOMP_CHOLESKY)) break;
    const cv::Vec3d r1 = rvec + cv::Vec3d(step.ptr<double>(0));
    const cv::Vec3d t1 = tvec + cv::Vec3d(step.ptr<double>(3));
    cv::Mat trial;
    ProjectView(view, s, r1, t1, terms, trial, nullptr, nullptr);
    const double next = trial.dot(trial);
    if (!(next < cost)) break;
    rvec = r1;
    tvec = t1;
    const bool done = cost - next <= 1e-12 * cost;
    cost = next;
    if (done) break;
  }
}

// The covariance of the free global parameters (and their links) from the
// Jacobian of the joint problem at the optimum; the views' poses are
// eliminated through their Schur complement.
struct Uncertainty {
  std::vector<Link> links;
  int free = 0;
  cv::Mat covariance;  // free x free
};

Uncertainty Covariance(const std::vector<const View*>& views, const Solution& s,
                       const Settings& settings, int terms) {
  Uncertainty u;
  u.links = FreeParameters(settings, s, terms, u.free);
  std::vector<Block> blocks;
  ComputeBlocks(views, s, settings.threads, u.links, u.free, terms, blocks);
  cv::Mat schur = cv::Mat::zeros(u.free, u.free, CV_64F);
  double sse = 0;
  long rows = 0;
  for (const Block& k : blocks) {
    cv::Mat c_inv;
    cv::invert(k.c, c_inv, cv::DECOMP_CHOLESKY);
    schur += k.jg.t() * k.jg - k.b * c_inv * k.b.t();
    sse += k.sse;
    rows += k.residual.rows;
  }
  const long unknowns = u.free + 6 * static_cast<long>(views.size());
  const double variance = rows > unknowns ? sse / static_cast<double>(rows - unknowns) : kNaN;
  u.covariance = SolveScaled(schur, cv::Mat(), true) * variance;
  return u;
}

double RawSigma(const Uncertainty& u, int raw) {
  const Link& l = u.links[raw];
  if (l.index < 0) return 0;
  return std::abs(l.coeff) * std::sqrt(u.covariance.at<double>(l.index, l.index));
}

struct Rectification {
  cv::Mat R1, R2, P1, P2, Q;
};

Rectification Rectify(const Solution& s, cv::Size size) {
  Rectification r;
  cv::Mat R;
  cv::Rodrigues(s.r, R);
  cv::stereoRectify(cv::Mat(s.M[0]), DistMat(s.D[0]), cv::Mat(s.M[1]), DistMat(s.D[1]), size, R,
                    cv::Mat(s.t), r.R1, r.R2, r.P1, r.P2, r.Q, cv::CALIB_ZERO_DISPARITY, 1);
  return r;
}

std::vector<cv::Point2d> ImageGrid(cv::Size size) {
  std::vector<cv::Point2d> points;
  std::vector<int> xs, ys;
  for (int x = 0; x < size.width; x += kGridStep) xs.push_back(x);
  if (xs.back() != size.width - 1) xs.push_back(size.width - 1);
  for (int y = 0; y < size.height; y += kGridStep) ys.push_back(y);
  if (ys.back() != size.height - 1) ys.push_back(size.height - 1);
  for (int y : ys)
    for (int x : xs) points.emplace_back(x, y);
  return points;
}

// The left camera's image points mapped through undistortion and
// rectification.
std::vector<cv::Point2d> RectifiedGrid(const Solution& s, cv::Size size,
                                       const std::vector<cv::Point2d>& grid) {
  const Rectification r = Rectify(s, size);
  std::vector<cv::Point2d> out;
  cv::undistortPoints(grid, out, cv::Mat(s.M[0]), DistMat(s.D[0]), r.R1, r.P1, kUndistort);
  return out;
}

void Coverage(const std::vector<cv::Point2f>& points, cv::Size size, const char* camera,
              double& share, std::vector<std::string>& warnings) {
  bool cell[kCoverageCells][kCoverageCells] = {};
  for (const auto& p : points) {
    const int x = std::clamp(static_cast<int>(p.x * kCoverageCells / size.width), 0, 9);
    const int y = std::clamp(static_cast<int>(p.y * kCoverageCells / size.height), 0, 9);
    cell[y][x] = true;
  }
  int filled = 0;
  for (auto& row : cell) filled += static_cast<int>(std::count(row, row + kCoverageCells, true));
  share = filled / static_cast<double>(kCoverageCells * kCoverageCells);
  // The empty corners (2 x 2 cells) and edges (a row or column of cells),
  // in one sentence per image.
  std::vector<std::string> corners, edges;
  const char* corner_names[4] = {"top-left", "top-right", "bottom-left", "bottom-right"};
  for (int k = 0; k < 4; ++k) {
    const int x0 = k % 2 ? kCoverageCells - 2 : 0, y0 = k / 2 ? kCoverageCells - 2 : 0;
    if (!cell[y0][x0] && !cell[y0][x0 + 1] && !cell[y0 + 1][x0] && !cell[y0 + 1][x0 + 1])
      corners.push_back(corner_names[k]);
  }
  const char* edge_names[4] = {"top", "bottom", "left", "right"};
  for (int k = 0; k < 4; ++k) {
    bool any = false;
    for (int i = 0; i < kCoverageCells; ++i) {
      const int last = kCoverageCells - 1;
      any |= k == 0 ? cell[0][i] : k == 1 ? cell[last][i] : k == 2 ? cell[i][0] : cell[i][last];
    }
    if (!any) edges.push_back(edge_names[k]);
  }
  auto list = [](const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
      text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
  };
  if (corners.empty() && edges.empty()) return;
  std::string text = std::string("no corners were seen in the ") + camera + " image";
  if (!corners.empty())
    text += " near its " + list(corners) + (corners.size() > 1 ? " corners" : " corner");
  if (!edges.empty())
    text += std::string(corners.empty() ? "" : " nor") + " along its " + list(edges) +
            (edges.size() > 1 ? " edges" : " edge");
  warnings.push_back(text + "; views with the board there would make the distortion surer.");
}

// The views that can take part, and the reasons of those that cannot.
std::vector<View> PrepareViews(const Board& board, const std::vector<PairDetection>& pairs,
                               std::vector<ViewReport>& reports) {
  const std::vector<cv::Point3f> corners = board.Corners();
  std::vector<View> views;
  for (size_t p = 0; p < pairs.size(); ++p) {
    const PairDetection& pair = pairs[p];
    ViewReport& report = reports[p];
    report.name = pair.name;
    auto problem = [](const Detection& d) {
      return d.problem.empty() ? std::string() : ": " + d.problem;
    };
    if (!pair.left.found && !pair.right.found) {
      report.reason = "board not found in either image";
      if (pair.left.problem == pair.right.problem)
        report.reason += problem(pair.left);
      else
        report.reason += ": left: " + pair.left.problem + "; right: " + pair.right.problem;
      continue;
    }
    if (!pair.left.found) {
      report.reason = "board not found in the left image" + problem(pair.left);
      continue;
    }
    if (!pair.right.found) {
      report.reason = "board not found in the right image" + problem(pair.right);
      continue;
    }
    for (const Detection* d : {&pair.left, &pair.right})
      if (d->ids.size() != d->points.size())
        throw InputError("the detection of view " + pair.name + " has " +
                         std::to_string(d->ids.size()) + " corner ids for " +
                         std::to_string(d->points.size()) + " points.");
    View view;
    view.index = static_cast<int>(p);
    // In ascending id order, each id once.
    std::vector<size_t> order(pair.left.ids.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pair.left.ids[a] < pair.left.ids[b]; });
    for (size_t k = 0; k < order.size(); ++k) {
      const size_t i = order[k];
      const int id = pair.left.ids[i];
      if (id < 0 || id >= static_cast<int>(corners.size()))
        throw InputError("view " + pair.name + " has corner id " + std::to_string(id) +
                         ", which is not on the board.");
      if (!view.ids.empty() && view.ids.back() == id) continue;
      const auto it = std::find(pair.right.ids.begin(), pair.right.ids.end(), id);
      if (it == pair.right.ids.end()) continue;
      const cv::Point2d l = pair.left.points[i], r = pair.right.points[it - pair.right.ids.begin()];
      if (!std::isfinite(l.x) || !std::isfinite(l.y) || !std::isfinite(r.x) || !std::isfinite(r.y))
        continue;
      view.ids.push_back(id);
      view.object.emplace_back(corners[id]);
      view.left.push_back(l);
      view.right.push_back(r);
    }
    const int n = static_cast<int>(view.ids.size());
    report.corners = n;
    if (n < kMinCorners) {
      report.reason = "only " + std::to_string(n) + " corners seen in both images; at least " +
                      std::to_string(kMinCorners) + " are needed";
      continue;
    }
    // Corners along one line fix no pose.
    cv::Matx22d cov = cv::Matx22d::zeros();
    cv::Point2d mean(0, 0);
    for (const auto& o : view.object) mean += cv::Point2d(o.x, o.y) / n;
    for (const auto& o : view.object) {
      const cv::Vec2d d(o.x - mean.x, o.y - mean.y);
      cov += d * d.t();
    }
    cv::Vec2d eigen;
    cv::eigen(cov, eigen);
    if (!(eigen[1] > 1e-6 * eigen[0])) {
      report.reason = "the corners seen in both images lie on one line";
      continue;
    }
    view.keep.assign(n, 1);
    views.push_back(std::move(view));
  }
  return views;
}

std::string NotEnough(int count, const char* what) {
  return "only " + std::to_string(count) + " views " + what + "; at least " +
         std::to_string(kMinViews) + " are needed.";
}

Result Solve(const Board& board, const std::vector<PairDetection>& pairs, cv::Size image_size,
             const Settings& settings) {
  CheckSettings(settings, image_size);
  const int terms = settings.model;
  Result result;
  result.image_size = image_size;
  result.views.resize(pairs.size());
  std::vector<View> all = PrepareViews(board, pairs, result.views);
  if (static_cast<int>(all.size()) < kMinViews)
    throw InputError(NotEnough(static_cast<int>(all.size()), "show the board in both cameras"));

  // First the views far beyond the others at the first guess, all at once;
  // then, solving with the intrinsics held, the worst view beyond the others
  // one at a time; then with everything free, views and then single corners
  // far off, solving again after each drop. A view from another pose in
  // one camera thus never gets to bend the distortion.
  std::vector<View*> active;
  for (View& v : all) active.push_back(&v);
  std::vector<View*> outliers;
  auto current = [&active] { return std::vector<const View*>(active.begin(), active.end()); };
  auto drop = [&](size_t slot, Solution& s) {
    active.erase(active.begin() + slot);
    s.rvecs.erase(s.rvecs.begin() + slot);
    s.tvecs.erase(s.tvecs.begin() + slot);
  };
  auto check_count = [&] {
    if (static_cast<int>(active.size()) < kMinViews)
      throw InputError(NotEnough(static_cast<int>(active.size()), "are left after the outliers"));
  };
  Solution s = Initialize(current(), image_size, settings);
  {
    const Judgement first = Judge(current(), s, settings);
    for (size_t v = first.views.size(); v-- > 0;)
      if (first.views[v].outlier && first.views[v].ratio > 3 * settings.view_outlier) {
        outliers.push_back(active[v]);
        drop(v, s);
      }
    check_count();
    Refine(current(), s, settings, false);
    bool full = false, readmitted = false;
    for (;;) {
      const Judgement j = Judge(current(), s, settings);
      int worst = -1;
      for (size_t v = 0; v < j.views.size(); ++v)
        if (j.views[v].outlier && (worst < 0 || j.views[v].ratio > j.views[worst].ratio))
          worst = static_cast<int>(v);
      if (worst >= 0) {
        outliers.push_back(active[worst]);
        drop(worst, s);
        check_count();
        Refine(current(), s, settings, full);
        continue;
      }
      if (!full) {
        full = true;
        Refine(current(), s, settings, true);
        continue;
      }
      bool dropped = false;
      for (size_t v = 0; v < active.size(); ++v) {
        View& view = *active[v];
        int k = 0;
        for (size_t i = 0; i < view.keep.size(); ++i) {
          if (!view.keep[i]) continue;
          if (j.views[v].far[k]) {
            view.keep[i] = 0;
            ++view.dropped;
            dropped = true;
          }
          ++k;
        }
      }
      if (dropped) {
        // A view left with too few corners goes as a whole.
        for (size_t v = active.size(); v-- > 0;)
          if (active[v]->Kept() < kMinCorners) {
            result.views[active[v]->index].reason =
                "too few corners left after dropping those far off (" +
                std::to_string(active[v]->dropped) + ")";
            drop(v, s);
          }
        check_count();
        Refine(current(), s, settings, true);
        continue;
      }
      // Views dropped on the way that the result fits after all come back,
      // once.
      if (readmitted) break;
      readmitted = true;
      bool back = false;
      for (size_t o = outliers.size(); o-- > 0;) {
        View* view = outliers[o];
        cv::Vec3d rvec, tvec;
        FitPose(*view, s, settings.model, rvec, tvec);
        Solution trial = s;
        trial.rvecs.push_back(rvec);
        trial.tvecs.push_back(tvec);
        std::vector<const View*> with = current();
        with.push_back(view);
        const Judgement k = Judge(with, trial, settings);
        if (!k.views.back().outlier) {
          active.push_back(view);
          s = std::move(trial);
          outliers.erase(outliers.begin() + o);
          back = true;
        }
      }
      if (!back) break;
      // Back in input order, so that the result does not depend on the way.
      std::vector<size_t> order(active.size());
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(),
                [&](size_t a, size_t b) { return active[a]->index < active[b]->index; });
      Solution sorted = s;
      std::vector<View*> sorted_views;
      for (size_t i = 0; i < order.size(); ++i) {
        sorted_views.push_back(active[order[i]]);
        sorted.rvecs[i] = s.rvecs[order[i]];
        sorted.tvecs[i] = s.tvecs[order[i]];
      }
      active = sorted_views;
      s = sorted;
      Refine(current(), s, settings, true);
    }
  }
  // The outliers' errors at the result, each with its own best pose.
  {
    const Judgement final_judgement = Judge(current(), s, settings);
    for (View* view : outliers) {
      cv::Vec3d rvec, tvec;
      FitPose(*view, s, settings.model, rvec, tvec);
      Solution trial = s;
      trial.rvecs = {rvec};
      trial.tvecs = {tvec};
      const ViewErrors e = Errors(*view, trial, 0, terms);
      ViewReport& report = result.views[view->index];
      report.error_left = std::sqrt(e.sse[0] / e.count);
      report.error_right = std::sqrt(e.sse[1] / e.count);
      const int c = report.error_right / final_judgement.median[1] >
                            report.error_left / final_judgement.median[0]
                        ? 1
                        : 0;
      const double rms = c ? report.error_right : report.error_left;
      // With one pose for both cameras the error of a view whose images
      // show two poses splits between them: each image alone tells which
      // one does not fit, or that both do, each in a pose of its own.
      const double alone[2] = {AloneRms(*view, s, 0), AloneRms(*view, s, 1)};
      const bool fits[2] = {alone[0] <= settings.view_outlier * final_judgement.median[0],
                            alone[1] <= settings.view_outlier * final_judgement.median[1]};
      if (fits[0] && fits[1])
        report.reason = "outlier: the two images show the board in different poses (RMS " +
                        Format("%.2f", rms) + " px in the " + (c ? "right" : "left") +
                        " image with one pose for both; each image alone fits within " +
                        Format("%.2f", std::max(alone[0], alone[1])) + " px)";
      else {
        const int bad = fits[0] ? 1 : fits[1] ? 0 : c;
        const double e = bad ? report.error_right : report.error_left;
        report.reason = "outlier: RMS " + Format("%.2f", e) + " px in the " +
                        (bad ? "right" : "left") + " image, " +
                        Format("%.1f", e / final_judgement.median[bad]) + " times the median";
      }
    }
  }
  std::vector<ViewErrors> errors;
  for (size_t v = 0; v < active.size(); ++v) errors.push_back(Errors(*active[v], s, v, terms));
  const std::vector<const View*> used(active.begin(), active.end());

  // The result and the errors at it.
  cv::Mat R;
  cv::Rodrigues(s.r, R);
  result.calibration = torvane::CalibrationParameters(cv::Mat(s.M[0]).clone(), DistMat(s.D[0]),
                                                      cv::Mat(s.M[1]).clone(), DistMat(s.D[1]), R,
                                                      cv::Mat(s.t).clone());
  double sse[2] = {0, 0};
  long count = 0;
  for (size_t v = 0; v < used.size(); ++v) {
    const View& view = *used[v];
    const ViewErrors& e = errors[v];
    ViewReport& report = result.views[view.index];
    report.used = true;
    report.reason.clear();
    report.corners = e.count;
    report.corners_dropped = view.dropped;
    report.error_left = std::sqrt(e.sse[0] / e.count);
    report.error_right = std::sqrt(e.sse[1] / e.count);
    sse[0] += e.sse[0];
    sse[1] += e.sse[1];
    count += e.count;
    cv::Mat residual;
    ProjectView(view, s, s.rvecs[v], s.tvecs[v], terms, residual, nullptr, nullptr);
    int k = 0;
    for (size_t i = 0; i < view.keep.size(); ++i) {
      if (!view.keep[i]) {
        result.dropped_left.emplace_back(view.left[i]);
        result.dropped_right.emplace_back(view.right[i]);
        continue;
      }
      result.used_left.emplace_back(view.left[i]);
      result.used_right.emplace_back(view.right[i]);
      result.residual_left.emplace_back(residual.at<double>(2 * k), residual.at<double>(2 * k + 1));
      result.residual_right.emplace_back(residual.at<double>(2 * e.count + 2 * k),
                                         residual.at<double>(2 * e.count + 2 * k + 1));
      ++k;
    }
  }
  for (const View& view : all)
    if (!result.views[view.index].used) {
      for (size_t i = 0; i < view.left.size(); ++i) {
        result.dropped_left.emplace_back(view.left[i]);
        result.dropped_right.emplace_back(view.right[i]);
      }
    }
  result.rms_left = std::sqrt(sse[0] / count);
  result.rms_right = std::sqrt(sse[1] / count);
  result.rms = std::sqrt((sse[0] + sse[1]) / (2 * count));

  // Rectification, the row error, the measured square.
  const Rectification rect = Rectify(s, image_size);
  result.R1 = rect.R1;
  result.R2 = rect.R2;
  result.P1 = rect.P1;
  result.P2 = rect.P2;
  result.Q = rect.Q;
  double row_sse = 0, square_sum = 0;
  long rows = 0;
  int square_views = 0;
  const cv::Size grid = board.Grid();
  for (const View* view : used) {
    std::vector<cv::Point2d> left, right, rl, rr;
    std::vector<int> ids;
    for (size_t i = 0; i < view->keep.size(); ++i)
      if (view->keep[i]) {
        left.push_back(view->left[i]);
        right.push_back(view->right[i]);
        ids.push_back(view->ids[i]);
      }
    cv::undistortPoints(left, rl, result.calibration.M1, result.calibration.D1, rect.R1, rect.P1,
                        kUndistort);
    cv::undistortPoints(right, rr, result.calibration.M2, result.calibration.D2, rect.R2, rect.P2,
                        kUndistort);
    for (size_t i = 0; i < rl.size(); ++i) {
      const double dy = rl[i].y - rr[i].y;
      row_sse += dy * dy;
      ++rows;
    }
    cv::Mat homogeneous;
    cv::triangulatePoints(rect.P1, rect.P2, rl, rr, homogeneous);
    std::vector<cv::Point3d> points(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const double w = homogeneous.at<double>(3, static_cast<int>(i));
      points[i] = cv::Point3d(homogeneous.at<double>(0, static_cast<int>(i)) / w,
                              homogeneous.at<double>(1, static_cast<int>(i)) / w,
                              homogeneous.at<double>(2, static_cast<int>(i)) / w);
    }
    double sum = 0;
    int pairs_found = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      const int row = ids[i] / grid.width, col = ids[i] % grid.width;
      for (const int next : {col + 1 < grid.width ? ids[i] + 1 : -1,
                             row + 1 < grid.height ? ids[i] + grid.width : -1}) {
        const auto it = std::lower_bound(ids.begin(), ids.end(), next);
        if (next < 0 || it == ids.end() || *it != next) continue;
        sum += cv::norm(points[i] - points[it - ids.begin()]);
        ++pairs_found;
      }
    }
    if (pairs_found > 0) {
      square_sum += sum / pairs_found;
      ++square_views;
    }
  }
  result.epipolar_rms = std::sqrt(row_sse / rows);
  result.square_measured = square_views > 0 ? square_sum / square_views : kNaN;

  // Uncertainties.
  const Uncertainty u = Covariance(used, s, settings, terms);
  const int per = CameraParams(terms);
  for (int c = 0; c < 2; ++c) {
    const std::string suffix = c == 0 ? "_1" : "_2";
    const char* names[4] = {"fx", "fy", "cx", "cy"};
    for (int i = 0; i < 4; ++i) result.sigmas[names[i] + suffix] = RawSigma(u, c * per + i);
    for (int i = 0; i < terms; ++i)
      result.sigmas[kTermNames[i] + suffix] = RawSigma(u, c * per + 4 + i);
  }
  const double degrees = 180 / CV_PI;
  const char* pose_names[6] = {"rx", "ry", "rz", "tx", "ty", "tz"};
  for (int i = 0; i < 6; ++i)
    result.sigmas[pose_names[i]] = RawSigma(u, 2 * per + i) * (i < 3 ? degrees : 1);
  result.baseline = cv::norm(s.t);
  {
    double variance = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const Link &a = u.links[2 * per + 3 + i], &b = u.links[2 * per + 3 + j];
        variance += s.t[i] * s.t[j] * u.covariance.at<double>(a.index, b.index);
      }
    result.baseline_sigma = std::sqrt(variance) / result.baseline;
  }
  // Two cameras at one place (the same images given twice) or a baseline
  // the views cannot tell from zero: no rig to rectify.
  if (!(result.baseline > 10 * result.baseline_sigma) || !(result.baseline > 1e-6 * board.square))
    throw InputError("the two cameras come out at one place (baseline " +
                     cv::format("%.3g", result.baseline) + " m, +- " +
                     cv::format("%.3g", result.baseline_sigma) +
                     " m): are the left and right images the same, or from one camera?");
  // The focal length of the images torvane-depth matches: its depth map
  // rectifies with alpha 0, not the alpha 1 of the extrinsics file.
  double f = rect.P1.at<double>(0, 0);
  {
    cv::Mat R, r1, r2, p1, p2, q;
    cv::Rodrigues(s.r, R);
    cv::stereoRectify(cv::Mat(s.M[0]), DistMat(s.D[0]), cv::Mat(s.M[1]), DistMat(s.D[1]),
                      image_size, R, cv::Mat(s.t), r1, r2, p1, p2, q, cv::CALIB_ZERO_DISPARITY, 0,
                      image_size);
    f = p1.at<double>(0, 0);
  }
  const double fb = f * result.baseline;
  const double rel_b = result.baseline_sigma / result.baseline;
  const double rel_f = result.sigmas["fx_1"] / s.M[0](0, 0);
  for (double z : settings.ranges) {
    const double from_disparity = z * z / fb * settings.disparity_sigma;
    const double from_calibration = z * std::sqrt(rel_b * rel_b + rel_f * rel_f);
    result.depth_error.emplace_back(z, std::hypot(from_disparity, from_calibration));
  }

  // Coverage.
  Coverage(result.used_left, image_size, "left", result.coverage_left, result.warnings);
  Coverage(result.used_right, image_size, "right", result.coverage_right, result.warnings);

  // Split-half cross-validation, and what the uncertainty predicts for it:
  // the two halves are independent, so the covariance of their difference
  // is the sum of theirs, carried to the rectified grid through the full
  // solve's derivatives.
  result.cross_validation_px = kNaN;
  result.cross_validation_predicted_px = kNaN;
  if (used.size() >= 2 * kMinViews) {
    std::vector<const View*> halves[2];
    for (size_t v = 0; v < used.size(); ++v) halves[v % 2].push_back(used[v]);
    const std::vector<cv::Point2d> grid_points = ImageGrid(image_size);
    std::vector<cv::Point2d> mapped[2];
    cv::Mat sum = cv::Mat::zeros(u.free, u.free, CV_64F);
    bool solved = true;
    for (int h = 0; h < 2 && solved; ++h) {
      try {
        const Solution half = SolveJoint(halves[h], image_size, settings);
        mapped[h] = RectifiedGrid(half, image_size, grid_points);
        const Uncertainty hu = Covariance(halves[h], half, settings, terms);
        if (hu.free == u.free)
          sum += hu.covariance;
        else
          solved = false;
      } catch (const cv::Exception&) {
        solved = false;
      }
    }
    if (solved) {
      double largest = 0;
      for (size_t i = 0; i < grid_points.size(); ++i)
        largest = std::max(largest, cv::norm(mapped[0][i] - mapped[1][i]));
      result.cross_validation_px = largest;
      // Central differences of the rectified grid by each free parameter.
      const std::vector<double> raw = RawVector(s, terms);
      std::vector<cv::Mat> gradient;
      for (int j = 0; j < u.free; ++j) {
        // A step of a tenth of the parameter's sigma, made smaller until the
        // grid moves by no more than 1 px: large enough against the
        // rounding in cv::stereoRectify, small enough to stay in the linear
        // range along directions the views hardly fix.
        double h = 0.1 * std::sqrt(u.covariance.at<double>(j, j));
        std::vector<cv::Point2d> sides[2];
        double step = h;
        for (int attempt = 0; attempt < 8; ++attempt, h *= 0.1) {
          step = h;
          for (int side = 0; side < 2; ++side) {
            std::vector<double> moved = raw;
            for (size_t k = 0; k < raw.size(); ++k)
              if (u.links[k].index == j) moved[k] += (side ? h : -h) * u.links[k].coeff;
            Solution t = s;
            SetRaw(t, moved, terms);
            sides[side] = RectifiedGrid(t, image_size, grid_points);
          }
          double moved_most = 0;
          for (size_t i = 0; i < grid_points.size(); ++i)
            moved_most = std::max(moved_most, cv::norm(sides[1][i] - sides[0][i]) / 2);
          if (moved_most <= 1) break;
        }
        cv::Mat g(2 * static_cast<int>(grid_points.size()), 1, CV_64F);
        for (size_t i = 0; i < grid_points.size(); ++i) {
          const cv::Point2d d = (sides[1][i] - sides[0][i]) / (2 * step);
          g.at<double>(2 * static_cast<int>(i)) = d.x;
          g.at<double>(2 * static_cast<int>(i) + 1) = d.y;
        }
        gradient.push_back(g);
      }
      cv::Mat jac;
      cv::hconcat(gradient, jac);
      const cv::Mat spread = jac * sum;
      double worst = 0;
      for (size_t i = 0; i < grid_points.size(); ++i) {
        const int a = 2 * static_cast<int>(i);
        worst =
            std::max(worst, spread.row(a).dot(jac.row(a)) + spread.row(a + 1).dot(jac.row(a + 1)));
      }
      result.cross_validation_predicted_px = std::sqrt(worst);
    } else {
      result.warnings.push_back("the cross-validation failed: a half of the views did not solve.");
    }
  } else {
    result.warnings.push_back("too few views for the cross-validation: " +
                              std::to_string(2 * kMinViews) + " are needed.");
  }
  return result;
}

}  // namespace

Result Calibrate(const Board& board, const std::vector<PairDetection>& pairs, cv::Size image_size,
                 const Settings& settings) {
  try {
    return Solve(board, pairs, image_size, settings);
  } catch (const cv::Exception& e) {
    throw InputError("the calibration failed on these views: " + e.err + ".");
  }
}

}  // namespace torvane_calibrate
