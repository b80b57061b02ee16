// frames.csv: one row per frame whatever its name holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame.hpp"

namespace {

TEST(FramesCsv, NamesWithSeparatorsOrQuotesAreQuoted) {
  std::vector<torvane_depth::FrameOutput> results(3);
  results[0].name = "frame000001";
  results[0].ok = true;
  results[1].name = "left,2";
  results[1].ok = true;
  results[2].name = "say \"3\"";
  results[2].error = "cannot read left image x,y.png";
  const std::string csv = torvane_depth::FramesCsv(results);
  const std::string times = ",0.0,0.0,0.0,0.0,0.0,0.0";
  EXPECT_EQ(csv,
            "frame,status,matched,read_ms,rectify_ms,disparity_ms,pictures_ms,cloud_ms,write_ms,"
            "error\n"
            "frame000001,ok,0.0000" +
                times +
                ",\n"
                "\"left,2\",ok,0.0000" +
                times +
                ",\n"
                "\"say \"\"3\"\"\",failed,0.0000" +
                times + ",\"cannot read left image x,y.png\"\n");
}

}  // namespace
