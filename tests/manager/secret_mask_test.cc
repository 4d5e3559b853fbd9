// The secret of a back-end configuration on a command line is masked for
// the log and the echo; everything else stays as it was.
#include "kolm/manager/secret_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SecretMaskTest, OnlyTheTextAfterTheFirstCommaOfAConfigurationGoes) {
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"createvolume -b=s3 -c=AKID,SECRET", "createvolume -b=s3 -c=AKID,****"},
      {"createvolume -c=AKID,SECRET,true -b=s3", "createvolume -c=AKID,**** -b=s3"},
      {"kolmtool -c \"createvolume -b=s3 -c=AK,S\" ",
       "kolmtool -c \"createvolume -b=s3 -c=AK,****\" "},
      {"createvolume -b=dir -c=/srv/photos", "createvolume -b=dir -c=/srv/photos"},
      {"write -inputFile=a,b f1", "write -inputFile=a,b f1"},
      {"x-c=AK,S", "x-c=AK,S"},
      {"-c=,", "-c=,****"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KOLMMaskCommandSecrets(c.line), c.shown) << c.line;
  }
}

}  // namespace
