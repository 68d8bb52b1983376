/*
 * Tests three proxy tables: the request table keyed by source port in network byte order, which
 * returns each port's latest record once; the process table, which maps an id to its first name;
 * and ProcessNameOfPath, which keeps the text after the last backslash.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "proxy/packet.h"
#include "proxy/process.h"
#include "proxy/request.h"
#include "util/address.h"

namespace {

std::shared_ptr<util::Address> MakeAddress(const char* text, uint16_t port) {
  util::Address::AddressError error;
  std::string error_text;
  return util::Address::Create(AF_INET, text, port, error, error_text);
}

TEST(RequestTest, TakeReturnsTheLatestRecordOfAPortOnce) {
  proxy::Request requests;
  auto server = MakeAddress("127.20.0.1", 1080);
  // Ports are stored and looked up in network byte order; the second Put for 50000 replaces the
  // first, so the table holds two records.
  requests.Put(htons(50000), server, MakeAddress("192.0.2.10", 443));
  requests.Put(htons(50000), server, MakeAddress("192.0.2.11", 80));
  requests.Put(htons(50001), server, MakeAddress("192.0.2.12", 25));
  EXPECT_EQ(requests.Size(), 2u);

  auto record = requests.Take(htons(50000));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->server, server);
  EXPECT_EQ(record->destination->ToString(), "192.0.2.11");
  EXPECT_EQ(record->destination->Port(), htons(80));
  // Take removes the record, so a second Take of the same port finds nothing.
  EXPECT_FALSE(requests.Take(htons(50000)));

  requests.Clear();
  // Clear drops the record for 50001 as well.
  EXPECT_FALSE(requests.Take(htons(50001)));
}

TEST(ProcessTableTest, AnIdKeepsItsFirstNameUntilRemoved) {
  proxy::Process table;
  table.Add(7, "chrome.exe");
  // A second Add for an id already present is ignored.
  table.Add(7, "other.exe");
  EXPECT_EQ(table.NameOf(7), "chrome.exe");
  EXPECT_EQ(table.NameOf(8), "");
  table.Remove(7);
  // Removing an id that is no longer present has no effect.
  table.Remove(7);
  EXPECT_EQ(table.NameOf(7), "");
  table.Add(1, "a");
  table.Add(2, "b");
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
}

TEST(ProcessNameTest, IsTheTextAfterTheLastBackslash) {
  struct Case {
    const wchar_t* path;
    const char* name;
  } cases[] = {
      {L"C:\\Program Files\\App\\app.exe", "app.exe"},
      {L"C:\\usr\\bin\\curl", "curl"},
      {L"C:\\dir\\", ""},
      {L"plain.exe", "plain.exe"},
      {L"", ""},
      {L"C:\\Users\\Chrome.EXE", "Chrome.EXE"},
      // Characters without a narrow form never end the process.
      {L"C:\\Ünïcode\\chrome.exe", "chrome.exe"},
      {L"C:\\apps\\\u00e9\u4e2d\U0001F600.exe", "???.exe"},
  };
  for (const Case& c : cases) {
    // Each character without a narrow form becomes one '?', as the last case shows; the failing
    // case is identified by its expected name.
    EXPECT_EQ(proxy::ProcessNameOfPath(c.path), c.name) << c.name;
  }
}

}  // namespace
