/*
 * Checks the JSON wire forms of sync records, clipboard payloads, server limits and key-derivation
 * settings. Each exact-form case pins the text the direct encoder writes and requires it to equal
 * a dump of the generic tree that ToJson builds. Where the case allows, it also decodes that text
 * back to an equal value. The last test feeds malformed documents to the decoders and matches part
 * of the error text, which names the object kind and then the member, so that wording is part of
 * what is checked.
 */
#include "wire/record.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "wire/kdf.h"

namespace corvane::wire {
namespace {

using base::Bytes;

TEST(RecordJsonTest, ExactForms) {
  // A tombstone has no nonce or ciphertext, and its expected JSON shows that empty byte fields, an
  // empty blob key, a zero blob size and a zero seq are all left out rather than written empty.
  Record tomb{.ID = "ab12", .UpdatedAt = 1700000000123, .Deleted = true, .DeviceID = "dev-1"};
  Record text{.ID = "ab12", .UpdatedAt = 5, .DeviceID = "dev-1", .Nonce = {0, 1, 2}, .Ciphertext = {3, 4}};
  // The image record copies the inline one and adds only the blob members, so the two expected
  // texts differ only by the trailing blobKey and blobSize.
  Record image = text;
  image.BlobKey = "0123456789abcdef01234567.bin";
  image.BlobSize = 1234;
  Record served = tomb;
  // Seq is set only on this copy, and the expected text places it last, after deviceId.
  served.Seq = 42;

  struct Case {
    const char* name;
    Record r;
    const char* json;
  } cases[] = {
      {"tombstone", tomb, R"({"id":"ab12","updatedAt":1700000000123,"deleted":true,"deviceId":"dev-1"})"},
      {"inline", text, R"({"id":"ab12","updatedAt":5,"deleted":false,"deviceId":"dev-1","nonce":"AAEC","ciphertext":"AwQ="})"},
      {"blob", image,
       R"({"id":"ab12","updatedAt":5,"deleted":false,"deviceId":"dev-1","nonce":"AAEC","ciphertext":"AwQ=","blobKey":"0123456789abcdef01234567.bin","blobSize":1234})"},
      {"with seq", served, R"({"id":"ab12","updatedAt":1700000000123,"deleted":true,"deviceId":"dev-1","seq":42})"},
      {"zero", Record{}, R"({"id":"","updatedAt":0,"deleted":false,"deviceId":""})"},
  };
  // This record mixes markup characters, a quoted line separator, a byte that is not valid UTF-8
  // and a negative seq. Its exact text is not pinned; it only has to come out the same from both
  // encoders, which forces them to escape alike.
  Record odd = image;
  odd.ID = "<x&y>";
  odd.DeviceID = "dev \"\u2028\" \xff";
  odd.Seq = -3;
  EXPECT_EQ(EncodeRecord(odd), base::DumpJson(ToJson(odd)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pinned text and the tree dump must both match, and decoding must restore every field,
    // including Seq and the left-out empty ones, for the equality below to hold.
    EXPECT_EQ(EncodeRecord(c.r), c.json);
    EXPECT_EQ(EncodeRecord(c.r), base::DumpJson(ToJson(c.r)));
    auto back = DecodeRecord(c.json);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.r);
  }
}

TEST(PayloadJsonTest, ExactFormsAndDirectEncoderMatchesTree) {
  // The minimal text payload omits files, png, sourceApp, false flags and a zero useCount, but
  // kind, createdAt and updatedAt are always written.
  payload minimal{.Kind = "text", .Text = "hi", .CreatedAt = 1, .UpdatedAt = 2};
  // The empty file shows that inside a file entry, empty bytes are still written as "data":""
  // rather than being dropped.
  payload files{.Kind = "files",
                .Files = {{"a.txt", Bytes{1, 2}}, {"empty", {}}},
                .SourceApp = "Terminal",
                .Pinned = true,
                .Note = true,
                .CreatedAt = 1,
                .UpdatedAt = 2,
                .UseCount = 3};
  // A negative createdAt and a zero updatedAt are both written, so the two times are never dropped
  // for being zero.
  payload image{.Kind = "image", .PNG = {0x89, 'P', 'N', 'G'}, .CreatedAt = -1, .UpdatedAt = 0};
  // The metadata-only image has neither text nor png, so both members are absent from its expected
  // text.
  payload meta{.Kind = "image", .SourceApp = "Preview", .CreatedAt = 10, .UpdatedAt = 20};
  // The text holds markup, both Unicode line separators, a backslash, control characters, accented
  // and astral characters, and two bytes that are not valid UTF-8.
  payload tricky{.Kind = "text",
                 .Text = "<a href=\"x\">&</a>\u2028\u2029 \\ \n\t\x01\x1f é 😀 \xff\xfe end",
                 .SourceApp = "App <1>",
                 .CreatedAt = 1,
                 .UpdatedAt = 2};

  struct Case {
    const char* name;
    payload p;
    const char* json;  // nullptr: only checked against the tree encoder
  } cases[] = {
      {"minimal text", minimal, R"({"kind":"text","text":"hi","createdAt":1,"updatedAt":2})"},
      {"files with all metadata", files,
       R"({"kind":"files","files":[{"name":"a.txt","data":"AQI="},{"name":"empty","data":""}],"sourceApp":"Terminal","pinned":true,"note":true,"createdAt":1,"updatedAt":2,"useCount":3})"},
      {"image", image, R"({"kind":"image","png":"iVBORw==","createdAt":-1,"updatedAt":0})"},
      {"metadata only", meta, R"({"kind":"image","sourceApp":"Preview","createdAt":10,"updatedAt":20})"},
      {"escapes", tricky, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string enc = EncodePayload(c.p);
    EXPECT_EQ(enc, base::DumpJson(ToJson(c.p)));
    // Only the pinned cases check exact text and, below, round-trip equality, because the escapes
    // case loses its two invalid bytes on decode.
    if (c.json != nullptr) EXPECT_EQ(enc, c.json);
    auto back = DecodePayload(enc);
    ASSERT_TRUE(back) << back.error().Text();
    if (c.json != nullptr) EXPECT_EQ(*back, c.p);
  }
  // Escapes that keep the text safe to embed; invalid UTF-8 becomes U+FFFD.
  std::string enc = EncodePayload(tricky);
  EXPECT_NE(enc.find(R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029 \\ \n\t\u0001\u001f é 😀 )"),
            std::string::npos)
      << enc;
  // Each of the two invalid bytes decodes to its own U+FFFD; everything else comes back unchanged.
  EXPECT_EQ(DecodePayload(enc)->Text, "<a href=\"x\">&</a>\u2028\u2029 \\ \n\t\x01\x1f é 😀 \uFFFD\uFFFD end");
}

TEST(LimitsAndKdfJsonTest, ExactForms) {
  Limits folder{.MaxItemBytes = kFolderMaxItemBytes, .Blobs = true};
  // The folder limits are written with both members; the check pins the constant's value as it is
  // written.
  EXPECT_EQ(base::DumpJson(ToJson(folder)), R"({"maxItemBytes":209715200,"blobs":true})");
  // Zero and false are still written for Limits, unlike the optional members of records and
  // payloads.
  EXPECT_EQ(base::DumpJson(ToJson(Limits{})), R"({"maxItemBytes":0,"blobs":false})");
  EXPECT_EQ(*ParseLimits(ToJson(folder)), folder);

  // Key order in the default settings is fixed as alg, memory, iterations, parallelism.
  EXPECT_EQ(base::DumpJson(ToJson(DefaultKDF())), R"({"alg":"argon2id","memory":65536,"iterations":3,"parallelism":4})");
  EXPECT_EQ(*ParseKDF(ToJson(DefaultKDF())), DefaultKDF());
  // The largest accepted values are memory and iterations at the uint32 maximum and parallelism at
  // 255. The range cases below reject 2^32 and 256, so these are the exact upper bounds.
  KDF big{"argon2id", 0xffffffffu, 0xffffffffu, 255};
  EXPECT_EQ(*ParseKDF(ToJson(big)), big);
}

TEST(WireDecodeTest, RejectsWrongTypesBadBase64AndRanges) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;  // substring of the error; nullptr: accepted
  } records[] = {
      {"id number", R"({"id":5})", R"(record: "id": expected a string)"},
      {"time as text", R"({"updatedAt":"5"})", R"(record: "updatedAt": expected an integer)"},
      {"time fraction", R"({"updatedAt":1.5})", R"(record: "updatedAt": expected an integer)"},
      {"time too large", R"({"updatedAt":9223372036854775808})", R"(record: "updatedAt": number out of range)"},
      {"deleted as text", R"({"deleted":"true"})", R"(record: "deleted": expected true or false)"},
      {"nonce not base64", R"({"nonce":"not base64!"})", R"(record: "nonce": bad base64)"},
      {"nonce unpadded", R"({"nonce":"AAE"})", R"(record: "nonce": bad base64)"},
      {"nonce url alphabet", R"({"nonce":"-_-_"})", R"(record: "nonce": bad base64)"},
      {"ciphertext number", R"({"ciphertext":12})", R"(record: "ciphertext": expected a base64 string)"},
      {"blobSize text", R"({"blobSize":"1"})", R"(record: "blobSize": expected an integer)"},
      {"array", R"([1,2])", "record: expected a json object"},
      {"null", R"(null)", "record: expected a json object"},
      {"not json", R"({"id":)", "invalid json"},
      {"nulls and unknown members", R"({"id":null,"nonce":null,"extra":[1],"updatedAt":-5})", nullptr},
      {"empty object", R"({})", nullptr},
  };
  for (const auto& c : records) {
    SCOPED_TRACE(c.name);
    auto r = DecodeRecord(c.json);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    }
  }
  // A negative time is accepted and kept as it is, not clamped to zero.
  EXPECT_EQ(DecodeRecord(R"({"updatedAt":-5})")->UpdatedAt, -5);
  // A JSON syntax error is classed as Corrupt, while a well-formed document with a wrong member
  // type is InvalidArgument.
  EXPECT_TRUE(DecodeRecord("[").error().Is(base::Errc::Corrupt));
  EXPECT_TRUE(DecodeRecord(R"({"id":1})").error().Is(base::Errc::InvalidArgument));

  // Errors inside a file entry are prefixed "file:", not "payload:". A payload without kind still
  // decodes.
  Case payloads[] = {
      {"files object", R"({"kind":"files","files":{}})", R"(payload: "files": expected a list)"},
      {"file not object", R"({"kind":"files","files":[5]})", "file: expected a json object"},
      {"file name number", R"({"kind":"files","files":[{"name":1,"data":""}]})", R"(file: "name": expected a string)"},
      {"file data bad", R"({"kind":"files","files":[{"name":"a","data":"@@@@"}]})", R"(file: "data": bad base64)"},
      {"png bad", R"({"kind":"image","png":"abc"})", R"(payload: "png": bad base64)"},
      {"pinned number", R"({"kind":"text","pinned":1})", R"(payload: "pinned": expected true or false)"},
      {"useCount float", R"({"kind":"text","useCount":2.0})", R"(payload: "useCount": expected an integer)"},
      {"kind missing", R"({"text":"x"})", nullptr},
  };
  for (const auto& c : payloads) {
    SCOPED_TRACE(c.name);
    auto p = DecodePayload(c.json);
    if (c.want == nullptr) {
      EXPECT_TRUE(p) << p.error().Text();
    } else {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().Text().find(c.want), std::string::npos) << p.error().Text();
    }
  }

  // The last entry is a limits case placed in this list; the loop picks the parser by the "limits"
  // prefix of the name.
  Case kdfs[] = {
      {"parallelism 256", R"({"alg":"argon2id","memory":1,"iterations":1,"parallelism":256})",
       R"(kdf: "parallelism": number out of range)"},
      {"negative memory", R"({"alg":"argon2id","memory":-1})", R"(kdf: "memory": number out of range)"},
      {"memory 2^32", R"({"memory":4294967296})", R"(kdf: "memory": number out of range)"},
      {"iterations text", R"({"iterations":"3"})", R"(kdf: "iterations": expected an integer)"},
      {"alg number", R"({"alg":1})", R"(kdf: "alg": expected a string)"},
      {"limits blobs number", R"({"maxItemBytes":1,"blobs":1})", R"(limits: "blobs": expected true or false)"},
  };
  for (const auto& c : kdfs) {
    SCOPED_TRACE(c.name);
    auto j = base::ParseJson(c.json);
    ASSERT_TRUE(j);
    // Each parser runs twice, once to test success and once to read the error; an empty string
    // means it succeeded, and then the find below fails the check.
    auto text = std::string(c.name).starts_with("limits") ? (ParseLimits(*j) ? std::string() : ParseLimits(*j).error().Text())
                                                           : (ParseKDF(*j) ? std::string() : ParseKDF(*j).error().Text());
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvane::wire
