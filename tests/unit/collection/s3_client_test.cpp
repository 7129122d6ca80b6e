// The S3 client against a real S3-protocol server on loopback.
#include "collection/s3/s3_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "s3rver_process.h"
#include "support/temp_dir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

EnvLookup Env(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) {
        const auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

}  // namespace

TEST(S3ClientTest, PutObjectStreamsTheFileUnderAnEncodedKey) {
    S3rverProcess s3("bkt");
    TempDir dir;
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    WriteFile(dir / "body", content);
    const auto env = Env({{"AWS_ACCESS_KEY_ID", "S3RVER"},  // the one key s3rver knows
                          {"AWS_SECRET_ACCESS_KEY", "secret"},
                          {"AWS_SESSION_TOKEN", "token"},
                          {"AWS_ENDPOINT_URL_S3", s3.endpoint()}});
    const std::string key = "pre fix/SN+1ü/a=b&c~.tar.gz";

    std::unique_ptr<FILE, int (*)(FILE*)> body(fopen((dir / "body").c_str(), "rb"), fclose);
    const S3Outcome stored =
        S3Client(S3ClientConfiguration::Default(env), env).PutObject("bkt", key, body.get());
    EXPECT_TRUE(stored.success) << stored.error_message;
    EXPECT_EQ(stored.http_status, 200);
    EXPECT_TRUE(ReadFile(s3.ObjectPath("bkt", key)) == content);

    const auto anonymous = Env({{"AWS_ENDPOINT_URL_S3", s3.endpoint()}});
    rewind(body.get());
    const S3Outcome refused = S3Client(S3ClientConfiguration::Default(anonymous), anonymous)
                                  .PutObject("bkt", "other", body.get());
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error_message, "no credentials");
}
