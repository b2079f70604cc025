#include "Platform/Net/HttpSession.hpp"
#include "Platform/Net/NetError.hpp"
#include "Support/LocalRegistry.hpp"

#include <gtest/gtest.h>

#include <stop_token>

namespace sonalith::net {
namespace {

using testsupport::LocalRegistry;

constexpr const char* kRepo = "Quenwave/net-test";

class HttpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        setExtraCaFile(registry.caFile());
        registry.addFile(kRepo, "data.bin", std::string(5000, 'x'));
    }
    void TearDown() override {
        closeIdleConnections();
        setExtraCaFile(std::nullopt);
    }

    HttpRequest requestFor(const std::string& path) const {
        HttpRequest request;
        request.url = registry.baseUrl() + path;
        request.timeoutSeconds = 10;
        return request;
    }

    LocalRegistry registry;
    HttpSession session;
};

TEST_F(HttpSessionTest, sendsHeadersAndReturnsBodyStatusAndHeaders) {
    auto request = requestFor(LocalRegistry::filePath(kRepo, "data.bin"));
    request.headers.add("X-Probe", "yes");
    const HttpResponse response = session.send(request);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, std::string(5000, 'x'));
    EXPECT_EQ(response.expectedContentLength, 5000);
    EXPECT_TRUE(response.headers.value("etag").has_value());
    ASSERT_EQ(registry.requests().size(), 1u);
    EXPECT_EQ(registry.requests()[0].headers.at("x-probe"), "yes");
}

TEST_F(HttpSessionTest, returnsErrorStatusesInsteadOfThrowing) {
    const HttpResponse response = session.send(requestFor(LocalRegistry::filePath(kRepo, "missing.bin")));
    EXPECT_EQ(response.statusCode, 404);
}

TEST_F(HttpSessionTest, rangeRequestGets206WithContentRange) {
    auto request = requestFor(LocalRegistry::filePath(kRepo, "data.bin"));
    request.headers.add("Range", "bytes=4000-");
    const HttpResponse response = session.send(request);
    EXPECT_EQ(response.statusCode, 206);
    EXPECT_EQ(response.body.size(), 1000u);
    EXPECT_EQ(response.headers.value("Content-Range"), "bytes 4000-4999/5000");
}

struct CollectingDelegate : TransferDelegate {
    Disposition disposition = Disposition::allow;
    std::optional<long> status;
    std::string received;
    std::size_t stopAfterBytes = 0;
    std::stop_source* stopSource = nullptr;

    Disposition didReceiveResponse(const HttpResponse& response) override {
        status = response.statusCode;
        return disposition;
    }
    bool didReceiveData(std::span<const std::byte> chunk) override {
        received.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        if (stopSource != nullptr && received.size() >= stopAfterBytes) stopSource->request_stop();
        return true;
    }
};

TEST_F(HttpSessionTest, streamsBodyToTheDelegateAfterTheResponse) {
    CollectingDelegate delegate;
    const HttpResponse response = session.stream(requestFor(LocalRegistry::filePath(kRepo, "data.bin")), delegate);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(delegate.status, 200);
    EXPECT_EQ(delegate.received.size(), 5000u);
    EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpSessionTest, refusedResponseEndsAsCancelled) {
    CollectingDelegate delegate;
    delegate.disposition = TransferDelegate::Disposition::cancel;
    try {
        session.stream(requestFor(LocalRegistry::filePath(kRepo, "data.bin")), delegate);
        FAIL() << "expected a cancellation";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind, NetError::Kind::cancelled);
    }
    EXPECT_TRUE(delegate.received.empty());
}

TEST_F(HttpSessionTest, stopTokenCancelsARunningTransfer) {
    registry.addFile(kRepo, "big.bin", std::string(8 * 1024 * 1024, 'y'));
    std::stop_source stop;
    CollectingDelegate delegate;
    delegate.stopSource = &stop;
    delegate.stopAfterBytes = 1;
    try {
        session.stream(requestFor(LocalRegistry::filePath(kRepo, "big.bin")), delegate, stop.get_token());
        FAIL() << "expected a cancellation";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind, NetError::Kind::cancelled);
    }
    EXPECT_LT(delegate.received.size(), 8u * 1024 * 1024);
}

TEST_F(HttpSessionTest, droppedConnectionIsAConnectionLoss) {
    registry.addFault({.path = LocalRegistry::filePath(kRepo, "data.bin"),
                       .action = LocalRegistry::FaultAction::dropAfterBytes,
                       .bytes = 1200});
    CollectingDelegate delegate;
    try {
        session.stream(requestFor(LocalRegistry::filePath(kRepo, "data.bin")), delegate);
        FAIL() << "expected a transport error";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind, NetError::Kind::networkConnectionLost);
    }
    EXPECT_EQ(delegate.received.size(), 1200u);
}

TEST_F(HttpSessionTest, untrustedCertificateIsRefused) {
    setExtraCaFile(std::nullopt);
    try {
        session.send(requestFor(LocalRegistry::filePath(kRepo, "data.bin")));
        FAIL() << "expected a TLS failure";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind, NetError::Kind::serverCertificateUntrusted);
    }
    EXPECT_EQ(registry.requestCount(), 0u);
}

TEST_F(HttpSessionTest, redirectToAnotherOriginDropsAuthorization) {
    LocalRegistry other(registry.certificate());
    other.addFile(kRepo, "data.bin", "elsewhere");
    registry.addFault({.path = LocalRegistry::filePath(kRepo, "data.bin"),
                       .action = LocalRegistry::FaultAction::redirect,
                       .location = other.baseUrl() + LocalRegistry::filePath(kRepo, "data.bin")});
    auto request = requestFor(LocalRegistry::filePath(kRepo, "data.bin"));
    request.headers.add("Authorization", "Bearer secret");
    const HttpResponse response = session.send(request);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, "elsewhere");
    EXPECT_EQ(response.url, other.baseUrl() + LocalRegistry::filePath(kRepo, "data.bin"));
    EXPECT_EQ(registry.requests().at(0).headers.at("authorization"), "Bearer secret");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].headers.count("authorization"), 0u);
    closeIdleConnections();
}

TEST_F(HttpSessionTest, httpsRequestRefusesARedirectToPlainHttp) {
    // The plain-http target is this registry's own port: any attempt to follow it would be
    // recorded there (or fail on the TLS port with another error).
    const std::string plain = "http://127.0.0.1:" + registry.baseUrl().substr(registry.baseUrl().rfind(':') + 1);
    registry.addFault({.path = LocalRegistry::filePath(kRepo, "data.bin"),
                       .action = LocalRegistry::FaultAction::redirect,
                       .location = plain + LocalRegistry::filePath(kRepo, "data.bin")});
    try {
        session.send(requestFor(LocalRegistry::filePath(kRepo, "data.bin")));
        FAIL() << "expected the redirect to be refused";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind, NetError::Kind::insecureRedirect);
        EXPECT_STREQ(error.what(), "refused a redirect from https to plain http");
    }
    EXPECT_EQ(registry.requestCount(), 1u);
}

TEST_F(HttpSessionTest, bodyOverTheCapIsNotCollected) {
    registry.addFile(kRepo, "chunked.bin", std::string(50'000, 'c'));
    registry.addFault({.path = LocalRegistry::filePath(kRepo, "chunked.bin"),
                       .action = LocalRegistry::FaultAction::unannouncedLength});
    struct Case {
        const char* file;
        std::int64_t cap;
        bool fits;
    };
    // data.bin announces its 5,000 bytes; chunked.bin announces nothing and is cut as it arrives.
    for (const Case& c : {Case{"data.bin", 5000, true}, Case{"data.bin", 4999, false}, Case{"chunked.bin", 20'000, false}}) {
        auto request = requestFor(LocalRegistry::filePath(kRepo, c.file));
        request.maxBodyBytes = c.cap;
        try {
            EXPECT_EQ(session.send(request).body.size(), 5000u) << c.file << " " << c.cap;
            EXPECT_TRUE(c.fits) << c.file << " " << c.cap;
        } catch (const NetError& error) {
            EXPECT_FALSE(c.fits) << c.file << " " << c.cap;
            EXPECT_EQ(error.kind, NetError::Kind::responseTooLarge);
            EXPECT_EQ(error.detail, "more than " + std::to_string(c.cap) + " bytes");
        }
    }
}

TEST_F(HttpSessionTest, configuredProxyCarriesTheRequest) {
    // Nothing listens on port 1: the request can only fail if it really goes to the proxy.
    const HttpSession proxied(SessionConfiguration{.httpsProxy = ProxyEndpoint{"127.0.0.1", 1}});
    try {
        proxied.send(requestFor(LocalRegistry::filePath(kRepo, "data.bin")));
        FAIL() << "expected the proxy connection to fail";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind, NetError::Kind::cannotConnectToHost) << error.what();
    }
    EXPECT_EQ(registry.requestCount(), 0u);
    const HttpSession plainOnly(SessionConfiguration{.httpProxy = ProxyEndpoint{"127.0.0.1", 1}});
    EXPECT_EQ(plainOnly.send(requestFor(LocalRegistry::filePath(kRepo, "data.bin"))).statusCode, 200);
}

TEST_F(HttpSessionTest, refusesSchemesOtherThanHttp) {
    HttpRequest request;
    request.url = "file:///etc/passwd";
    try {
        session.send(request);
        FAIL() << "expected a refusal";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind, NetError::Kind::invalidUrl);
    }
}

}  // namespace
}  // namespace sonalith::net
