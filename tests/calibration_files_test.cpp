/*
 * Checks saving and loading of calibration records against real files, with OpenCV's own reader as
 * the reference for what a file contains. Tests build a record with Sample, pass it through Save
 * or Load, and compare with SameRecord, which demands exact equality. Where an operation must
 * leave a record alone, a Snapshot taken beforehand holds both a deep copy and the storage
 * addresses. The first suite covers syntaxes, absent keys, paths that cannot be opened,
 * interrupted saves and shared storage; the second covers files that must be refused and valid
 * files that must read as OpenCV reads them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/test_data.hpp"
#include "torvane/calibration_parameters.hpp"
#include "torvane/camera_information.hpp"
#include "torvane/init_parameters.hpp"

namespace {

using torvane::CalibrationParameters;
using torvane::ErrorCode;

// All tests share this directory and prefix, so each one picks its own file names; reusing a name
// would let one test read or overwrite another's file.
std::string Temp(const std::string& name) { return testing::TempDir() + "calib_files_" + name; }

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Binary mode keeps gzip bytes intact. A file that cannot be opened reads as an empty string, the
// same as a file of length zero.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // text can be read back as soon as the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

bool SameMatrix(const cv::Mat& a, const cv::Mat& b) {
  // Two empty matrices count as equal whatever their element type, and an empty one never equals a
  // filled one.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  // Size and type are compared first because cv::norm raises on operands that do not match. A
  // largest absolute difference of 0 then means the elements agree exactly, with no tolerance.
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

::testing::AssertionResult SameRecord(const CalibrationParameters& a,
                                      const CalibrationParameters& b) {
  // The three arrays list the fields in the same order, so index i picks the same field on both
  // sides and its name for the failure text.
  const cv::Mat* fa[] = {&a.M1, &a.D1, &a.M2, &a.D2, &a.R, &a.T};
  const cv::Mat* fb[] = {&b.M1, &b.D1, &b.M2, &b.D2, &b.R, &b.T};
  const char* names[] = {"M1", "D1", "M2", "D2", "R", "T"};
  for (int i = 0; i < 6; ++i)
    if (!SameMatrix(*fa[i], *fb[i])) return ::testing::AssertionFailure() << names[i] << " differs";
  return ::testing::AssertionSuccess();
}

// A record whose fields differ in size and element type.
CalibrationParameters Sample(double scale = 1.0) {
  // The scale changes one element of M1, D1 and T and the diagonal of R; M2 and D2 are the same at
  // every scale. Sample(2.0) therefore has 1040 at M1(0,0) and -0.24 at the head of T, against 520
  // and -0.12 by default, which tells apart records that came from different files. D2 stays
  // empty, and T mixes 1e-17 with 3e20 so that text output has to keep both precision and range.
  return CalibrationParameters(
      (cv::Mat_<double>(3, 3) << 520 * scale, 0, 320.5, 0, 518.25, 240, 0, 0, 1),
      (cv::Mat_<double>(1, 5) << -0.04, 0.02 * scale, 1e-5, -2e-4, 0.001),
      (cv::Mat_<float>(3, 3) << 515, 0, 316, 0, 514, 244, 0, 0, 1), cv::Mat(),
      cv::Mat::eye(3, 3, CV_64F) * scale, (cv::Mat_<double>(3, 1) << -0.12 * scale, 1e-17, 3e20));
}

// The record's contents and storage before an operation that must not touch it.
struct Snapshot {
  // Copying a cv::Mat shares its elements, so the fields are cloned; a plain copy would change
  // along with any write in place and hide it.
  explicit Snapshot(const CalibrationParameters& p)
      : copy(p.M1.clone(), p.D1.clone(), p.M2.clone(), p.D2.clone(), p.R.clone(), p.T.clone()) {
    const cv::Mat* f[] = {&p.M1, &p.D1, &p.M2, &p.D2, &p.R, &p.T};
    // An empty field such as D2 records a null pointer, so it must still be without storage
    // afterwards.
    for (const cv::Mat* m : f) data.push_back(m->data);
  }
  ::testing::AssertionResult Unchanged(const CalibrationParameters& p) const {
    const cv::Mat* f[] = {&p.M1, &p.D1, &p.M2, &p.D2, &p.R, &p.T};
    // Addresses and contents are both needed: the address check catches a field that was
    // reallocated with equal values, and SameRecord catches one overwritten in place.
    for (int i = 0; i < 6; ++i)
      if (f[i]->data != data[static_cast<size_t>(i)])
        return ::testing::AssertionFailure() << "field " << i << " got new storage";
    return SameRecord(p, copy);
  }
  CalibrationParameters copy;
  // Addresses in the order M1, D1, M2, D2, R, T. They are only compared, never read through, so
  // they need not outlive the record.
  std::vector<const uchar*> data;
};

struct LoadCase {
  std::string intrinsics, extrinsics;  // the one-file form when extrinsics is empty
};

// Each case starts from a fresh record and snapshot, so damage done by one case cannot make a
// later one fail or pass.
void ExpectRaisesAndKeepsRecord(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.intrinsics + " | " + c.extrinsics);
    CalibrationParameters p = Sample();
    const Snapshot before(p);
    if (c.extrinsics.empty()) {
      EXPECT_THROW(p.Load(c.intrinsics), cv::Exception);
    } else {
      EXPECT_THROW(p.Load(c.intrinsics, c.extrinsics), cv::Exception);
    }
    EXPECT_TRUE(before.Unchanged(p));
  }
}

TEST(CalibrationFiles, RoundTripInEverySyntax) {
  struct Case {
    const char* suffix;
    // A prefix of the raw file, before any decompression. For the .gz names it is the two bytes
    // that open every gzip stream.
    std::string starts_with;
  };
  // The name without a suffix expects YAML, the same as .yml.
  const Case cases[] = {
      {".yml", "%YAML:1.0"}, {".yaml", "%YAML:1.0"},  {".xml", "<?xml"},       {".json", "{"},
      {"", "%YAML:1.0"},     {".yml.gz", "\x1f\x8b"}, {".xml.gz", "\x1f\x8b"},
  };
  const CalibrationParameters saved = Sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string path = Temp(std::string("roundtrip") + c.suffix);
    CalibrationParameters source = saved;
    ASSERT_EQ(source.Save(path), torvane::SUCCESS);
    EXPECT_TRUE(SameRecord(source, saved)) << "Save leaves the record unchanged";
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the file.
    EXPECT_EQ(ReadBytes(path).rfind(c.starts_with, 0), 0u);

    // OpenCV reads the file itself.
    cv::FileStorage fs(path, cv::FileStorage::READ);
    ASSERT_TRUE(fs.isOpened());
    // One filled and one empty field are read directly, which shows that an empty matrix is stored
    // as something OpenCV itself reads back as empty.
    cv::Mat m1, d2;
    fs["M1"] >> m1;
    fs["D2"] >> d2;
    EXPECT_TRUE(SameMatrix(m1, saved.M1));
    EXPECT_TRUE(d2.empty());
    fs.release();

    CalibrationParameters one, two;
    ASSERT_EQ(one.Load(path), torvane::SUCCESS);
    EXPECT_TRUE(SameRecord(one, saved));
    // The file holds all six keys, so naming it for both halves must give the same record as the
    // one-file form.
    ASSERT_EQ(two.Load(path, path), torvane::SUCCESS);
    EXPECT_TRUE(SameRecord(two, saved));
    std::remove(path.c_str());
  }
}

TEST(CalibrationFiles, DefaultRecordSavesSixEmptyMatrices) {
  const std::string path = Temp("empty.yml");
  ASSERT_EQ(CalibrationParameters().Save(path), torvane::SUCCESS);
  cv::FileStorage fs(path, cv::FileStorage::READ);
  std::vector<std::string> keys = fs.root().keys();
  // The comparison covers order as well as presence: the keys must come out exactly in this
  // sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{"M1", "D1", "M2", "D2", "R", "T"}));
  fs.release();
  // Starting from a filled record matters here, since a Load that skipped empty entries would
  // leave a default record looking right.
  CalibrationParameters loaded = Sample();
  ASSERT_EQ(loaded.Load(path), torvane::SUCCESS);
  EXPECT_TRUE(SameRecord(loaded, CalibrationParameters()));
}

TEST(CalibrationFiles, MissingKeysEmptyTheirFieldsAndOtherKeysAreIgnored) {
  const CalibrationParameters a = Sample(1.0), b = Sample(2.0);
  const std::string intrinsics = Temp("intrinsics_only.yml"), mixed = Temp("mixed.yml");
  {
    cv::FileStorage fs(intrinsics, cv::FileStorage::WRITE);
    // Q is a key that Load must pass over, and R and T are absent, so the one-file load below has
    // fields to empty.
    fs << "M1" << a.M1 << "D1" << a.D1 << "M2" << a.M2 << "D2" << a.D2 << "Q" << a.R;
  }
  {
    // An extrinsics file that also carries intrinsic keys, in another order.
    cv::FileStorage fs(mixed, cv::FileStorage::WRITE);
    // R appears twice with the same value, so the checks hold whichever of the two entries the
    // parser returns. M2 and D2 are left out.
    fs << "T" << b.T << "M1" << b.M1 << "R" << b.R << "D1" << b.D1 << "R" << b.R;
  }

  // Scale 3 matches neither file: M1(0,0) is 1560 here, 520 in the intrinsics file and 1040 in the
  // mixed one, so a value left over from before the load would show.
  CalibrationParameters p = Sample(3.0);
  ASSERT_EQ(p.Load(intrinsics), torvane::SUCCESS);
  EXPECT_TRUE(SameMatrix(p.M1, a.M1));
  EXPECT_TRUE(p.R.empty() && p.T.empty()) << "absent keys empty their fields";

  // Two files: the intrinsic keys of the extrinsics file are ignored, and
  // vice versa.
  CalibrationParameters q = Sample(3.0);
  ASSERT_EQ(q.Load(mixed, mixed), torvane::SUCCESS);
  EXPECT_TRUE(SameMatrix(q.M1, b.M1));
  EXPECT_TRUE(q.M2.empty());
  // The mixed file also has an M1, of scale 2, and the previous load left that value in q. Only
  // taking M1 from the first file brings back 520.
  ASSERT_EQ(q.Load(intrinsics, mixed), torvane::SUCCESS);
  EXPECT_TRUE(SameMatrix(q.M1, a.M1));
  EXPECT_TRUE(SameMatrix(q.R, b.R));
  EXPECT_TRUE(SameMatrix(q.T, b.T));
}

TEST(CalibrationFiles, UnopenablePathsGiveOneLineAndChangeNothing) {
  // Saved at scale 2 while the records under test use scale 1, so if the readable half of a
  // two-file load were applied before the other half failed, M1 would visibly change.
  const std::string good = Temp("good.yml");
  ASSERT_EQ(Sample(2.0).Save(good), torvane::SUCCESS);
  const std::string missing = Temp("no_such_file.yml");
  const std::string in_missing_dir = Temp("no_such_dir/calib.yml");
  const std::string dir = testing::TempDir();

  struct Case {
    const char* what;
    // The path the message must name. In the two-file cases this is the missing file, not the good
    // one beside it.
    std::string failing;
    std::function<ErrorCode(CalibrationParameters&)> call;
  };
  const std::vector<Case> cases = {
      {"one-file load of a missing file", missing,
       [&](CalibrationParameters& p) { return p.Load(missing); }},
      {"one-file load of a directory", dir, [&](CalibrationParameters& p) { return p.Load(dir); }},
      {"two-file load, intrinsics missing", missing,
       [&](CalibrationParameters& p) { return p.Load(missing, good); }},
      {"two-file load, extrinsics missing", missing,
       [&](CalibrationParameters& p) { return p.Load(good, missing); }},
      {"save into a missing directory", in_missing_dir,
       [&](CalibrationParameters& p) { return p.Save(in_missing_dir); }},
      {"save onto a directory", dir, [&](CalibrationParameters& p) { return p.Save(dir); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalibrationParameters p = Sample();
    const Snapshot before(p);
    // Only the call itself is captured. The exact comparison below then rules out any further
    // output, including lines logged by OpenCV.
    testing::internal::CaptureStderr();
    const ErrorCode rc = c.call(p);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, torvane::ERROR_FILE_OPEN_FAILED);
    EXPECT_EQ(err, "Failed to open file: " + c.failing + "\n");
    EXPECT_TRUE(before.Unchanged(p));
  }
  // A failed load or save must not create the file it could not find.
  EXPECT_FALSE(Exists(missing));
  EXPECT_FALSE(Exists(in_missing_dir));
}

TEST(CalibrationFiles, SaveReportsBytesThatDidNotReachTheFile) {
  // On Linux /dev/full opens normally but fails writes as if the disk were full. The error is
  // therefore the general failure, not the open failure, and no message is expected.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Sample().Save("/dev/full"), torvane::ERROR_FAILURE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Names in `dir` that a save leaves behind beside its file.
std::vector<std::string> Leftovers(const std::string& dir, const std::string& stem) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Matches hidden names that begin with the file's own name: for stem calib.yml, anything
    // starting with ".calib.yml".
    if (name.rfind("." + stem, 0) == 0) found.push_back(name);
  }
  return found;
}

TEST(CalibrationFiles, SaveThatFailsPartWayLeavesTheOldFileWhole) {
  // A file-size limit stops the new text part-way, as a full disk or a quota
  // would; the file that was there must keep every byte and its mode.
  const std::string dir = testing::TempDir() + "calib_files_atomic/";
  // Clearing the directory keeps remnants of an earlier, interrupted run from being counted as
  // leftovers of this one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const std::string name : {"calib.yml", "calib.xml.gz", "calib.json"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + name;
    ASSERT_EQ(Sample(2.0).Save(path), torvane::SUCCESS);
    // A mode set explicitly after the first save, so that a replacement created with default
    // permissions would be noticed.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string before = ReadBytes(path);
    CalibrationParameters big = Sample();
    // 400,000 random doubles. Random digits compress poorly, so the .gz variant also runs far past
    // the 4096-byte limit.
    cv::randu(big.M1 = cv::Mat(400, 1000, CV_64F), -1e6, 1e6);  // megabytes of text
    // The limit and the ignored signal belong to the whole process, and a lowered hard limit
    // normally cannot be raised again, so they are applied in a child and the parent goes on
    // unrestricted.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // Soft and hard limit are both 4096 bytes. With SIGXFSZ ignored, a write past the limit
      // fails with an error that Save can report; by default the signal would kill the child. The
      // child leaves through _exit so that it does not run the parent's exit handlers or continue
      // the test run, and its status carries the verdict: 0 only if Save returned ERROR_FAILURE.
      const struct rlimit limit = {4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::_exit(big.Save(path) == torvane::ERROR_FAILURE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit status has meaning only for a normal exit; a child
    // killed by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "Save did not report the failure";
    EXPECT_EQ(ReadBytes(path), before);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Leftovers(dir, name), std::vector<std::string>{});
  }
}

TEST(CalibrationFiles, SaveReplacesTheFileALinkNamesAndKeepsItsMode) {
  const std::string dir = testing::TempDir() + "calib_files_replace/";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string target = dir + "real.yml", link = dir + "link.yml";
  ASSERT_EQ(Sample(2.0).Save(target), torvane::SUCCESS);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // The link text is relative and resolves against the link's own directory, not the working
  // directory, so it names the target beside it.
  std::filesystem::create_symlink("real.yml", link);
  ASSERT_EQ(Sample(3.0).Save(link), torvane::SUCCESS);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  CalibrationParameters read;
  // Reads the target by its own name, which shows that the new contents landed there and not in a
  // file that took the link's place.
  ASSERT_EQ(read.Load(target), torvane::SUCCESS);
  EXPECT_TRUE(SameRecord(read, Sample(3.0)));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Leftovers(dir, "real.yml"), std::vector<std::string>{});
}

TEST(CalibrationFiles, MalformedFilesRaiseAndLeaveTheRecordAlone) {
  const std::string good = Temp("good_for_malformed.yml");
  ASSERT_EQ(Sample(2.0).Save(good), torvane::SUCCESS);
  const std::string empty = Temp("empty_file.yml");
  // This file exists and can be opened, so it must raise, unlike a missing file, which gives an
  // error code.
  WriteText(empty, "");
  // A key late in the file holds a string, not a matrix: the fields read
  // before it must not change either.
  const std::string bad_key = Temp("bad_key.yml");
  {
    std::string text = ReadBytes(good);
    // T is the last key saved, so cutting at its matrix tag keeps M1 to R valid at scale 2 and
    // only the final entry is wrong.
    text = text.substr(0, text.find("T: !!opencv-matrix")) + "T: \"not a matrix\"\n";
    WriteText(bad_key, text);
  }

  // In the last two cases the intrinsics file is valid and the extrinsics file is not, so the
  // intrinsic fields must not be stored before the second file has been read successfully.
  ExpectRaisesAndKeepsRecord({{empty, ""}, {bad_key, ""}, {good, bad_key}, {good, empty}});
}

TEST(CalibrationFiles, RealBrokenFilesRaiseAndLeaveTheRecordAlone) {
  TORVANE_REQUIRE_DATA("calibration-files/malformed");
  const std::string good = Temp("good_for_real_malformed.yml");
  ASSERT_EQ(Sample(2.0).Save(good), torvane::SUCCESS);
  const std::string conflict =
      torvane_test::DataPath("calibration-files/malformed/windowsub0406-merge-conflict");
  // T written as a plain sequence, not a matrix.
  const std::string sequence_t =
      torvane_test::DataPath("calibration-files/thaytan-stereo-calibration-K1K2-keys");
  ExpectRaisesAndKeepsRecord({{conflict + "/intrinsics.yml", ""},
                              {good, conflict + "/extrinsics1.yml"},
                              {good, sequence_t + "/extrinsics.yml"}});
}

TEST(CalibrationFiles, LoadWritesIntoSharedStorageOnlyWhenSizeAndTypeMatch) {
  const std::string same = Temp("share_same.yml"), other = Temp("share_other.yml");
  ASSERT_EQ(Sample(2.0).Save(same), torvane::SUCCESS);
  CalibrationParameters retyped = Sample(2.0);
  // Gives M1 new float storage while the other fields stay as they were, so the second file
  // differs from the first in M1's type alone.
  retyped.M1.convertTo(retyped.M1, CV_32F);
  ASSERT_EQ(retyped.Save(other), torvane::SUCCESS);

  CalibrationParameters p = Sample(1.0);
  // A copied record shares its matrices' elements with p, which makes it a witness to writes in
  // place.
  const CalibrationParameters sharing = p;
  ASSERT_EQ(p.Load(same), torvane::SUCCESS);
  EXPECT_EQ(sharing.M1.at<double>(0, 0), 1040.0)
      << "same size and type: the shared storage is written";
  // Equal addresses show that p kept the shared storage and was not given a second matrix with
  // equal values.
  EXPECT_EQ(p.M1.data, sharing.M1.data);

  CalibrationParameters r = Sample(1.0);
  const CalibrationParameters sharing_r = r;
  ASSERT_EQ(r.Load(other), torvane::SUCCESS);
  EXPECT_EQ(r.M1.type(), CV_32F);
  EXPECT_EQ(sharing_r.M1.at<double>(0, 0), 520.0)
      << "other type: new storage, the copy keeps the old";
  // T has the same size and type in the file, so the copy sees -0.12 * 2. Doubling is exact in
  // binary floating point, so comparing with the literal -0.24 needs no tolerance.
  EXPECT_EQ(sharing_r.T.at<double>(0), -0.24) << "fields of equal shape are still written in place";
}

// Files that break OpenCV's own parser (a crash, an endless loop, an
// exception of the wrong type, a huge allocation): each is refused with a
// message naming the file and the line, before OpenCV parses it.
TEST(MalformedRecordFiles, ParserBreakersAreRefusedByName) {
  const std::string dir = TORVANE_REGRESSION_DIR;
  // A gzip file whose text holds a NUL byte, and one cut short.
  const std::string gz_nul = Temp("nul_inside.yml.gz"), gz_cut = Temp("cut_short.yml.gz");
  {
    const std::string text =
        "%YAML:1.0\nM1: !!opencv-matrix\n   rows: 1\n   cols: 1\n   dt: d\n"
        "   data: [ 1.";
    gzFile f = gzopen(gz_nul.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    // The length is given by hand because the literal starts with NUL: three NUL bytes, a space, a
    // bracket and a newline make 6.
    gzwrite(f, "\0\0\0 ]\n", 6);
    // Closing writes out the remaining compressed data and the gzip trailer; without it this file
    // too would be cut short.
    gzclose(f);
    ASSERT_EQ(Sample().Save(Temp("whole.yml.gz")), torvane::SUCCESS);
    const std::string whole = ReadBytes(Temp("whole.yml.gz"));
    // Half of the compressed bytes keep the gzip header but lose the end of the stream and its
    // trailer.
    WriteText(gz_cut, whole.substr(0, whole.size() / 2));
  }
  const struct {
    std::string path, reason;
  } cases[] = {
      {dir + "/xml-nul-in-element.xml", "line 4: a NUL byte"},
      {dir + "/xml-nul-in-attribute.xml", "line 3: a NUL byte"},
      {gz_nul, "line 6: a NUL byte"},
      {gz_cut, "gzip data is truncated or corrupt"},
      {dir + "/yaml-empty-key-in-matrix.yml", "line 5: a map entry with an empty key"},
      {dir + "/yaml-empty-key-in-flow-map.yml", "line 2: a map entry with an empty key"},
      {dir + "/xml-cut-inside-declaration.xml", "line 1: an attribute 'n' in the XML declaration"},
      {dir + "/xml-carriage-return-in-declaration.xml", "line 1: a carriage return without"},
      {dir + "/yaml-dedent-below-root-hangs.yml", "line 2: a first entry that does not start"},
      {dir + "/yaml-bom-then-dedent-hangs.yml", "line 1: a YAML header other than"},
      {dir + "/yaml-dedent-inside-flow-hangs.yml", "line 1: a YAML header other than"},
      {dir + "/yaml-text-run-into-document-marker-hangs.yml", "line 1: a YAML header other than"},
      {dir + "/yaml-directive-after-entries-hangs.yml",
       "line 2: a first entry that does not start"},
      {dir + "/yaml-marker-below-first-entry-hangs.yml", "line 1: a YAML header other than"},
      {dir + "/yaml-text-after-end-marker-hangs.yml", "line 1: a YAML header other than"},
      {dir + "/yaml-text-on-end-marker-line-hangs.yml", "line 1: a YAML header other than"},
      {dir + "/yaml-matrix-header-promises-too-much.yml", "line 3: a ':' not followed by a blank"},
      {dir + "/yaml-matrix-with-huge-element-type.yml", "line 1: a YAML header other than"},
      {dir + "/yaml-tag-for-a-key-hangs.yml", "line 3: a tag where a key is expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CalibrationParameters p = Sample();
    const Snapshot before(p);
    // A plain try block is used because the message has to be examined, not just the exception
    // type.
    try {
      p.Load(c.path);
      ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
      // err holds the bare message, whereas what() adds OpenCV's version and source location, so
      // the prefix test works only on err.
      EXPECT_EQ(e.err.rfind("cannot parse " + c.path + ": ", 0), 0u) << e.err;
      EXPECT_NE(e.err.find(c.reason), std::string::npos) << e.err;
    }
    EXPECT_TRUE(before.Unchanged(p));
  }
}

// Every regression file, through every loader: an error code or a
// cv::Exception naming the file, and on failure the record as it was.
TEST(MalformedRecordFiles, NoLoaderLetsAnythingButCvExceptionOut) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(TORVANE_REGRESSION_DIR))
    files.push_back(entry.path().string());
  // Without this, an empty directory would let the loop below pass without loading anything.
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    // Returns the loader's verdict, with an exception counted as false, so callers check for an
    // unchanged record after either kind of failure. cv::Exception derives from std::exception and
    // must be caught first, or every refusal would be reported as an escape.
    auto guarded = [&](const std::function<bool()>& load) {
      try {
        return load();
      } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find(path), std::string::npos) << e.err;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "escaped: " << e.what();
      }
      return false;
    };
    // Two separate Sample calls give the records separate storage, so the first load cannot
    // disturb the second one's snapshot.
    CalibrationParameters one = Sample(), two = Sample();
    const Snapshot one_before(one), two_before(two);
    if (!guarded([&] { return one.Load(path) == torvane::SUCCESS; })) {
      EXPECT_TRUE(one_before.Unchanged(one));
    }
    if (!guarded([&] { return two.Load(path, path) == torvane::SUCCESS; })) {
      EXPECT_TRUE(two_before.Unchanged(two));
    }

    // The values set here and in the camera record below are markers: finding them after a failed
    // load shows that those fields were not overwritten.
    torvane::InitParameters init("before", 42, nullptr);
    if (!guarded([&] { return init.Load(path) == torvane::SUCCESS; })) {
      EXPECT_EQ(init.name, "before");
      EXPECT_EQ(init.framerate, 42);
    }
    torvane::CameraInformation info;
    info.sn = "before";
    info.pid = 7;
    if (!guarded([&] { return info.Load(path) == torvane::SUCCESS; })) {
      EXPECT_EQ(info.sn, "before");
      EXPECT_EQ(info.pid, 7);
    }
  }
}

// Valid files, the fuzzers' seeds and every real calibration file, read
// exactly as OpenCV itself reads them.
void ExpectReadAsOpenCvDoes(const std::string& path) {
  SCOPED_TRACE(path);
  std::vector<cv::Mat> direct(6);
  try {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    if (!fs.isOpened()) return;
    const char* keys[] = {"M1", "D1", "M2", "D2", "R", "T"};
    // The empty default makes an absent key yield an empty matrix, matching what Load does with
    // missing keys.
    for (int i = 0; i < 6; ++i) cv::read(fs[keys[i]], direct[static_cast<size_t>(i)], cv::Mat());
  } catch (const cv::Exception&) {
    return;  // not a file OpenCV reads
  }
  CalibrationParameters p;
  // A failed assertion returns from this helper only, so the callers' loops go on to the next
  // file.
  ASSERT_EQ(p.Load(path), torvane::SUCCESS);
  EXPECT_TRUE(SameRecord(
      p, CalibrationParameters(direct[0], direct[1], direct[2], direct[3], direct[4], direct[5])));
}

TEST(MalformedRecordFiles, ValidFilesStillReadAsOpenCvReadsThem) {
  // These seeds are checked before the data requirement below, so they do not depend on that
  // directory being there.
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TORVANE_CORPUS_DIR) + "/calibration"))
    ExpectReadAsOpenCvDoes(entry.path().string());
  TORVANE_REQUIRE_DATA("calibration-files");
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(torvane_test::DataPath("calibration-files"))) {
    // extension() gives only the last suffix, so a name ending in .yml.gz yields .gz and is
    // skipped.
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".yml" && ext != ".yaml" && ext != ".xml")) continue;
    // Files under a malformed directory are meant to be refused, so they have no place in a
    // comparison of valid files.
    if (entry.path().string().find("/malformed/") != std::string::npos) continue;
    ExpectReadAsOpenCvDoes(entry.path().string());
    ++files;
  }
  // Guards against a data directory that is present but nearly empty; at least 21 files must have
  // been passed on.
  EXPECT_GT(files, 20u);
}

}  // namespace
