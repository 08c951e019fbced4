// Streams the fuzzer once found troublesome, kept as fixtures: each must end its reader cleanly
// and every record sent before must parse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TestSupport.h"
#include "ingest/FLMReader.h"
#include "ingest/RecordParser.h"

TEST(FuzzRegressions, StreamsEndCleanly) {
  int files = 0;
  for (auto& entry : std::filesystem::directory_iterator(LUMORA_FIXTURES)) {
    if (entry.path().extension() != ".amf") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    testing_support::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t piece : {std::size_t(1) << 20, std::size_t(7)}) {
      testing_support::MemorySource src(data, piece);
      ingest::RecordParser parser;
      ingest::Record record;
      ingest::FLMReader reader(src, 0, [&](std::string&& json) {
        std::string error;
        EXPECT_TRUE(parser.parse(json, record, &error)) << entry.path() << ": " << error;
      });
      reader.run();
    }
    ++files;
  }
  EXPECT_GT(files, 0);
}
