/*
 * Pins down how five torvane enums print and how they are numbered. One table drives the printing
 * checks: each row's number is cast to every enum in turn and the streamed text compared. The
 * other tests fix size, signedness and the value of each closing LAST member, and show that
 * streaming adds nothing around a name.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "torvane/torvane.hpp"

namespace {

// Takes a plain int so that one table row can serve all five enums, including numbers that have no
// enumerator.
template <typename Enum>
std::string Print(int value) {
  std::ostringstream os;
  os << static_cast<Enum>(value);
  return os.str();
}

struct NameCase {
  int value;
  std::string errorcode, mode, view, process, gravity;
};

TEST(Enumerations, PrintMemberNamesAndUnknownForEveryOtherByte) {
  // Rows 0 to 10 run one past the longest enum, and 127, -1 and -128 cover the signed byte's ends
  // and negatives. LAST members print their own names: 3 gives MODE_LAST, 4 is UNKNOWN for Mode.
  const NameCase cases[] = {
      {0, "SUCCESS", "MODE_AUTO_DETECT", "VIEW_LEFT", "PROC_GRAB", "TOP_LEFT"},
      {1, "ERROR_FAILURE", "MODE_CPU", "VIEW_RIGHT", "PROC_RECTIFY", "TOP_RIGHT"},
      {2, "ERROR_FILE_OPEN_FAILED", "MODE_GPU", "VIEW_LEFT_UNRECTIFIED", "PROC_DEPTH_MAP",
       "BOTTOM_LEFT"},
      {3, "ERROR_CAMERA_OPEN_FAILED", "MODE_LAST", "VIEW_RIGHT_UNRECTIFIED", "PROC_POINT_CLOUD",
       "BOTTOM_RIGHT"},
      {4, "ERROR_CAMERA_NOT_OPENED", "UNKNOWN", "VIEW_DEPTH_MAP", "PROC_LAST", "GRAVITY_LAST"},
      {5, "ERROR_CAMERA_GRAB_FAILED", "UNKNOWN", "VIEW_DEPTH_MAP_UNNORMALIZED", "UNKNOWN",
       "UNKNOWN"},
      {6, "ERROR_CAMERA_RETRIEVE_FAILED", "UNKNOWN", "VIEW_POINT_CLOUD", "UNKNOWN", "UNKNOWN"},
      {7, "ERROR_CAMERA_RETRIEVE_NOT_READY", "UNKNOWN", "VIEW_LAST", "UNKNOWN", "UNKNOWN"},
      {8, "ERROR_FEATURE_NOT_ACTIVATED", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"},
      {9, "ERROR_LAST", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"},
      {10, "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"},
      {127, "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"},
      {-1, "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"},
      {-128, "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"},
  };
  for (const NameCase& c : cases) {
    // Adds the row's number to any failure message, as the loop goes on after a mismatch.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Print<torvane::ErrorCode>(c.value), c.errorcode);
    EXPECT_EQ(Print<torvane::Mode>(c.value), c.mode);
    EXPECT_EQ(Print<torvane::View>(c.value), c.view);
    EXPECT_EQ(Print<torvane::Process>(c.value), c.process);
    EXPECT_EQ(Print<torvane::Gravity>(c.value), c.gravity);
  }
}

TEST(Enumerations, AreOneSignedByteNumberedFromZero) {
  static_assert(sizeof(torvane::ErrorCode) == 1 && sizeof(torvane::Mode) == 1 &&
                    sizeof(torvane::View) == 1 && sizeof(torvane::Process) == 1 &&
                    sizeof(torvane::Gravity) == 1,
                "one byte each");
  static_assert(std::is_signed<std::underlying_type_t<torvane::ErrorCode>>::value, "signed");
  // Each LAST equals the count of members before it, so inserting one fails here.
  EXPECT_EQ(torvane::ERROR_LAST, 9);
  EXPECT_EQ(torvane::MODE_LAST, 3);
  EXPECT_EQ(torvane::VIEW_LAST, 7);
  EXPECT_EQ(torvane::PROC_LAST, 4);
  EXPECT_EQ(torvane::GRAVITY_LAST, 4);
}

TEST(Enumerations, NamesRunTogetherWithoutSeparator) {
  std::ostringstream os;
  os << torvane::SUCCESS << torvane::VIEW_POINT_CLOUD;
  EXPECT_EQ(os.str(), "SUCCESSVIEW_POINT_CLOUD");
}

}  // namespace
