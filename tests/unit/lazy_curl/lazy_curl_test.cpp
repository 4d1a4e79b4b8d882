/*
 * Checks that libcurl is loaded lazily. The shared library must be absent from this process's
 * memory maps until the first curl call, and calls taking a long, a string, a callback, a data
 * pointer and a curl_off_t must all reach it intact. A local file holding twelve bytes is fetched
 * through a file URL. It is then fetched again from offset 7 to show that the resume offset
 * arrives unchanged.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/fixtures/scoped_env.hpp"

namespace {

// Reads all of /proc/self/maps, which lists the files mapped into this process on Linux, and looks
// for the library's file name.
bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("/libcurl.so") != std::string::npos;
}

// Write callback with libcurl's signature. It appends size*count bytes to the std::string given as
// CURLOPT_WRITEDATA and returns that count, because libcurl aborts the transfer when the callback
// returns any other count.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// One test: whether libcurl is mapped yet depends on every call before it.
TEST(LazyCurl, OpensLibcurlOnFirstUseAndPassesEveryKindOfArgument) {
  // Must come before any curl call in this process, since a single earlier call would already have
  // mapped the library.
  EXPECT_FALSE(libcurl_mapped()) << "libcurl was mapped before its first use";
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_TRUE(libcurl_mapped());

  korvo::testing::TempDir dir("lazy-curl");
  const auto file = dir.path() / "body.txt";
  std::ofstream(file) << "twelve bytes";
  const std::string url = "file://" + file.string();

  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  std::string body;
  // A long, a string, a function, a data pointer and an offset.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{100}), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(handle), CURLE_OK);
  EXPECT_EQ(body, "twelve bytes");
  curl_off_t length = -1;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length), CURLE_OK);
  EXPECT_EQ(length, 12);

  // The offset reaches libcurl whole: the transfer resumes where it says.
  body.clear();
  // Resuming from byte 7 of "twelve bytes" skips the seven characters "twelve ", so only "bytes"
  // is delivered. A 64-bit offset that lost or garbled bits on the way would deliver other text or
  // fail.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, curl_off_t{7}), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(handle), CURLE_OK);
  EXPECT_EQ(body, "bytes");
  curl_easy_cleanup(handle);

  EXPECT_STREQ(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), "Maximum file size exceeded");
}

}  // namespace
