// Image pairs written by netpbm, ImageMagick, ffmpeg, Pillow and OpenCV, with what psnr must
// print for each: the PSNR that numpy computed from the files, or the error for a file that is
// outside the accepted format (made by make_interop.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testSupport.h"

using test_support::runProcess;

namespace {

TEST(Interop, FilesFromOtherTools) {
  const std::string folder = PSNR_INTEROP_DIR;
  std::ifstream manifest(folder + "/expected.tsv");
  ASSERT_TRUE(manifest) << "cannot read " << folder << "/expected.tsv";
  int pairs = 0;
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::string test, ref, expected;
    std::getline(fields, test, '\t');
    std::getline(fields, ref, '\t');
    std::getline(fields, expected);
    SCOPED_TRACE(test + " against " + ref);

    const auto result = runProcess(PSNR_EXECUTABLE, {folder + "/" + test, folder + "/" + ref});
    if (expected.rfind("ERROR: ", 0) == 0) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, expected + "\n");
      EXPECT_EQ(result.status, 1);
    } else {
      EXPECT_EQ(result.out, expected);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
    }
    ++pairs;
  }
  EXPECT_GT(pairs, 0) << "the manifest lists no pairs";
}

}  // namespace
