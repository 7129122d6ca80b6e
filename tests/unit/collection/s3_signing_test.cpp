// Signing and addressing of the S3 upload, checked against the published AWS
// example and against botocore's signer for the requests the client builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "collection/s3/s3_client.h"
#include "collection/s3/s3_endpoint.h"
#include "collection/s3/sigv4_signer.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

EnvLookup Env(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) {
        const auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

std::string RunCommand(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[512];
    size_t got = 0;
    while (pipe && (got = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) {
        out.append(buffer, got);
    }
    return out;
}

std::string Sha256OfFile(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
    std::string hex;
    EXPECT_TRUE(SigV4Signer::Sha256HexOfStream(file.get(), &hex));
    return hex;
}

}  // namespace

TEST(SigV4SignerTest, SignsThePublishedAwsGetObjectExample) {
    SigV4Signer signer({"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""},
                       "us-east-1", "s3");
    SigV4Request request;
    request.method = "GET";
    request.canonical_uri = "/test.txt";
    request.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                       {"Range", "bytes=0-9"},
                       {"x-amz-content-sha256", kEmptySha256}};
    request.payload_sha256 = kEmptySha256;

    const SigV4Result result = signer.Sign(request, 1369353600);  // 20130524T000000Z

    EXPECT_EQ(result.amz_date, "20130524T000000Z");
    EXPECT_EQ(result.signed_headers, "host;range;x-amz-content-sha256;x-amz-date");
    EXPECT_EQ(result.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(result.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4SignerTest, PutObjectMatchesBotocore) {
    struct Case {
        const char* name;
        std::string token;
        std::string region;
        std::string override_endpoint;
        std::string env_endpoint;
        std::string bucket;
        std::string key;
        std::string oracle_endpoint;  // what botocore addresses, without the key
    };
    const Case cases[] = {
        {"regional default, no token", "", "eu-west-1", "", "", "diag-bucket",
         "logs/SN0001/20240101120000_SN0001_collection.tar.gz",
         "https://diag-bucket.s3.eu-west-1.amazonaws.com"},
        {"IP endpoint, token, key needing encoding", "FwoGZXIvYXdzEJr//+token=", "ap-southeast-1",
         "", "http://127.0.0.1:9000", "diag-bucket", "pre fix/SN 1+ü~(x)/a=b&c;d*.tar.gz",
         "http://127.0.0.1:9000/diag-bucket"},
        {"us-east-1 override, token", "IQoJb3JpZ2luX2VjEO7", "us-east-1",
         "https://s3.amazonaws.com", "http://127.0.0.1:9", "diag-bucket", "p/SN2/x.tar.gz",
         "https://diag-bucket.s3.amazonaws.com"},
    };
    TempDir dir;
    const std::string body = dir / "body.bin";
    std::string content;
    for (int i = 0; i < 70000; ++i) {
        content.push_back(static_cast<char>((i * 131) % 251));
    }
    WriteFile(body, content);
    const std::string payload_sha256 = Sha256OfFile(body);
    const std::time_t now = 1718900000;  // 20240620T161320Z

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S3ClientConfiguration config;
        config.region = c.region;
        config.endpoint_override = c.override_endpoint;
        config.credentials = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfi", c.token};
        // Credentials in the environment must not win over the configuration's.
        const S3Client client(config, Env({{"AWS_ACCESS_KEY_ID", "ENV-KEY"},
                                           {"AWS_SECRET_ACCESS_KEY", "ENV-SECRET"},
                                           {"AWS_SESSION_TOKEN", "ENV-TOKEN"},
                                           {"AWS_ENDPOINT_URL_S3", c.env_endpoint}}));
        S3SignedRequest signed_request;
        std::string error;
        ASSERT_TRUE(client.SignPutObject(c.bucket, c.key, payload_sha256, content.size(), now,
                                         &signed_request, &error))
            << error;

        const std::string case_file = dir / "case.json";
        WriteFile(case_file, nlohmann::json{{"access_key", "AKIDEXAMPLE"},
                                            {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfi"},
                                            {"token", c.token},
                                            {"region", c.region},
                                            {"time", "20240620T161320Z"},
                                            {"endpoint", c.oracle_endpoint},
                                            {"key", c.key},
                                            {"body_file", body}}
                                 .dump());
        const std::string out =
            RunCommand(std::string(SM_SYSTEM_PYTHON3) + " " + SM_SIGV4_ORACLE + " " + case_file);
        const auto oracle = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(oracle.is_object()) << "oracle output: " << out;

        EXPECT_EQ(signed_request.url, oracle["url"].get<std::string>());
        EXPECT_EQ(payload_sha256, oracle["content_sha256"].get<std::string>());
        EXPECT_EQ(signed_request.signature.authorization,
                  oracle["authorization"].get<std::string>());
    }
}

TEST(S3EndpointTest, ResolvesEndpointAndAddressing) {
    struct Case {
        const char* name;
        std::string override_endpoint;
        std::map<std::string, std::string> env;
        std::string region;
        std::string bucket;
        std::string url;  // of key "a b/c", empty when resolution must fail
    };
    const Case cases[] = {
        {"regional default",
         "",
         {},
         "eu-central-1",
         "bkt",
         "https://bkt.s3.eu-central-1.amazonaws.com/a%20b/c"},
        {"override wins over the environment",
         "https://s3.amazonaws.com",
         {{"AWS_ENDPOINT_URL_S3", "http://10.0.0.1:1"}},
         "us-east-1",
         "bkt",
         "https://bkt.s3.amazonaws.com/a%20b/c"},
        {"S3 variable before the generic one",
         "",
         {{"AWS_ENDPOINT_URL_S3", "http://minio.lan:9000"}, {"AWS_ENDPOINT_URL", "http://x:1"}},
         "eu-west-1",
         "bkt",
         "http://bkt.minio.lan:9000/a%20b/c"},
        {"generic variable, IP host: path style",
         "",
         {{"AWS_ENDPOINT_URL", "http://127.0.0.1:4568/"}},
         "eu-west-1",
         "bkt",
         "http://127.0.0.1:4568/bkt/a%20b/c"},
        {"override without scheme",
         "s3.example.net",
         {},
         "eu-west-1",
         "bkt",
         "https://bkt.s3.example.net/a%20b/c"},
        {"bucket that is no DNS label: path style",
         "",
         {},
         "eu-west-1",
         "My.Bucket",
         "https://s3.eu-west-1.amazonaws.com/My.Bucket/a%20b/c"},
        {"region that would change the host", "", {}, "evil.com/x#", "bkt", ""},
        {"endpoint without a host", "http:///path", {}, "eu-west-1", "bkt", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S3ClientConfiguration config;
        config.region = c.region;
        config.endpoint_override = c.override_endpoint;
        S3Endpoint endpoint;
        std::string error;
        const bool ok = S3Endpoint::Resolve(config, c.bucket, Env(c.env), &endpoint, &error);
        EXPECT_EQ(ok, !c.url.empty()) << error;
        if (ok) {
            EXPECT_EQ(endpoint.Url("a b/c"), c.url);
        }
    }
}

TEST(S3ClientConfigurationTest, RegionAndCredentialsFromTheEnvironment) {
    EXPECT_EQ(S3ClientConfiguration::Default(Env({})).region, "us-east-1");
    EXPECT_EQ(S3ClientConfiguration::Default(Env({{"AWS_REGION", "eu-west-3"}})).region,
              "eu-west-3");
    EXPECT_EQ(S3ClientConfiguration::Default(
                  Env({{"AWS_REGION", "eu-west-3"}, {"AWS_DEFAULT_REGION", "ap-south-1"}}))
                  .region,
              "ap-south-1");
    const SigV4Credentials credentials =
        CredentialsFromEnvironment(Env({{"AWS_ACCESS_KEY_ID", "id"},
                                        {"AWS_SECRET_ACCESS_KEY", "secret"},
                                        {"AWS_SESSION_TOKEN", "t"}}));
    EXPECT_EQ(credentials.access_key_id, "id");
    EXPECT_EQ(credentials.secret_access_key, "secret");
    EXPECT_EQ(credentials.session_token, "t");
}

TEST(SigV4SignerTest, StreamHashCoversTheRestAndRewinds) {
    TempDir dir;
    std::string content(200000, 'x');
    for (size_t i = 0; i < content.size(); i += 7) {
        content[i] = static_cast<char>(i % 256);
    }
    WriteFile(dir / "f", content);
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen((dir / "f").c_str(), "rb"), fclose);
    ASSERT_EQ(fseek(file.get(), 1000, SEEK_SET), 0);
    std::string hex;
    ASSERT_TRUE(SigV4Signer::Sha256HexOfStream(file.get(), &hex));
    EXPECT_EQ(hex, SigV4Signer::Sha256Hex(content.substr(1000)));
    EXPECT_EQ(ftell(file.get()), 1000);
    EXPECT_EQ(SigV4Signer::Sha256Hex(""), kEmptySha256);
}

// PutObject signs the rest of its body at the client's clock: the same
// request SignPutObject makes for that hash, length and time, the stream left
// where it was; a position past the end is no body at all.
TEST(S3ClientTest, SignsTheRestOfTheBodyAtTheClocksTime) {
    TempDir dir;
    WriteFile(dir / "body", "0123456789");
    std::unique_ptr<FILE, int (*)(FILE*)> body(fopen((dir / "body").c_str(), "rb"), fclose);
    ASSERT_EQ(fseek(body.get(), 3, SEEK_SET), 0);
    S3ClientConfiguration config;
    config.region = "eu-west-3";
    config.credentials = {"AKIDEXAMPLE", "secret", ""};
    testsupport::FakeClock clock{Clock::WallTime(std::chrono::seconds(1718900000))};
    const S3Client client(config, Env({}), clock);

    for (const char* amz_date : {"20240620T161320Z", "20240620T161321Z"}) {
        SCOPED_TRACE(amz_date);
        S3SignedRequest signed_body;
        std::uint64_t length = 0;
        std::string error;
        ASSERT_TRUE(client.SignBody("bkt", "a/b.tar.gz", body.get(), &signed_body, &length, &error))
            << error;
        EXPECT_EQ(length, 7u);
        EXPECT_EQ(ftell(body.get()), 3);
        EXPECT_EQ(signed_body.signature.amz_date, amz_date);
        S3SignedRequest expected;
        ASSERT_TRUE(client.SignPutObject("bkt", "a/b.tar.gz", SigV4Signer::Sha256Hex("3456789"), 7,
                                         clock.WallSeconds(), &expected, &error));
        EXPECT_EQ(signed_body.url, expected.url);
        EXPECT_EQ(signed_body.signature.authorization, expected.signature.authorization);
        clock.Advance(std::chrono::seconds(1));
    }

    ASSERT_EQ(fseek(body.get(), 11, SEEK_SET), 0);
    S3SignedRequest unused;
    std::uint64_t length = 0;
    std::string error;
    EXPECT_FALSE(client.SignBody("bkt", "k", body.get(), &unused, &length, &error));
    EXPECT_EQ(error, "cannot determine the size of the body");
}
