// Streams the fuzzer once found troublesome, kept as fixtures: each must end its reader cleanly,
// every record sent before must parse, and payloads passed straight through must give the
// records that decoding them does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ingest/FLMReader.h"
#include "ingest/RecordParser.h"

TEST(FuzzRegressions, StreamsEndCleanly) {
  int files = 0;
  for (auto& entry : std::filesystem::directory_iterator(LUMORA_FIXTURES)) {
    if (entry.path().extension() != ".amf") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    testing_support::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> plain;
    {
      testing_support::MemorySource src(data);
      ingest::FLMReader reader(src, 0, [&](std::string&& json) { plain.push_back(std::move(json)); }, false);
      reader.run();
    }
    for (std::size_t piece : {std::size_t(1) << 20, std::size_t(7)}) {
      testing_support::MemorySource src(data, piece);
      ingest::RecordParser parser;
      ingest::Record record;
      std::vector<std::string> records;
      ingest::FLMReader reader(src, 0, [&](std::string&& json) {
        std::string error;
        EXPECT_TRUE(parser.parse(json, record, &error)) << entry.path() << ": " << error;
        records.push_back(std::move(json));
      });
      reader.run();
      EXPECT_EQ(records, plain) << entry.path() << " in pieces of " << piece;
    }
    ++files;
  }
  EXPECT_GT(files, 0);
}
