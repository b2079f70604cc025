/*
 * Fetches http and https URLs with libcurl, always as GET requests. `perform` takes the calling
 * thread's reusable handle and sets options on it. It installs header, body and progress callbacks
 * that share one `Transfer`. With no delegate (`send`) the body is collected into a string up to a
 * byte cap. With a delegate (`stream`) each chunk goes to the delegate, which may cancel. The
 * response is delivered once, at the first body chunk or at the end. Failures become `NetError`
 * kinds. An extra trusted CA file comes from `setExtraCaFile` or, failing that, an environment
 * variable.
 */
#include "Platform/Net/HttpSession.hpp"

#include "Platform/Net/NetError.hpp"
#include "Platform/Net/Url.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace sonalith::net {

namespace {

// Guards only `caSetting`; function-local statics are built on first use.
std::mutex& caMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::filesystem::path>& caSetting() {
    static std::optional<std::filesystem::path> setting;
    return setting;
}

// `call_once` makes libcurl's process-wide setup run once, even when first requests race on
// several threads.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Strips spaces, tabs, CR and LF at both ends: "  text/html\r\n" gives "text/html"; an all-blank
// input gives "".
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Each thread keeps one transfer handle between requests, so its open connections, TLS
// sessions and loaded trust roots serve the next request to the same server. A request made
// while the thread's handle is busy (from inside a callback) gets a handle of its own.
class ReusableHandle {
public:
    // Idle cached handle: `curl_easy_reset` clears the previous request's options but keeps its
    // connection and session caches.
    ReusableHandle() {
        if (!inUse() && cached()) {
            curl_easy_reset(cached().get());
            handle_ = cached().get();
            inUse() = true;
            borrowed_ = true;
            return;
        }
        // First request on this thread: if `curl_easy_init` fails, `inUse` stays false and the
        // next request tries again.
        if (!inUse()) {
            cached().reset(curl_easy_init());
            handle_ = cached().get();
            inUse() = handle_ != nullptr;
            borrowed_ = handle_ != nullptr;
            return;
        }
        // Nested request: a private handle freed with this object; `borrowed_` stays false so the
        // outer claim is not cleared.
        own_.reset(curl_easy_init());
        handle_ = own_.get();
    }
    // Only the object that claimed the cached handle hands it back.
    ~ReusableHandle() {
        if (borrowed_) inUse() = false;
    }
    ReusableHandle(const ReusableHandle&) = delete;
    ReusableHandle& operator=(const ReusableHandle&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    CURL* get() const { return handle_; }

    // Does nothing while this thread's handle is busy, and frees only the calling thread's handle.
    static void release() {
        if (!inUse()) cached().reset();
    }

private:
    // One handle per thread, destroyed at thread exit.
    static std::unique_ptr<CURL, EasyDeleter>& cached() {
        thread_local std::unique_ptr<CURL, EasyDeleter> handle;
        return handle;
    }
    static bool& inUse() {
        thread_local bool busy = false;
        return busy;
    }

    CURL* handle_ = nullptr;
    bool borrowed_ = false;
    std::unique_ptr<CURL, EasyDeleter> own_;
};

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    CURL* curl = nullptr;
    TransferDelegate* delegate = nullptr;
    std::string* body = nullptr;  // set for `send`: the body is collected here
    // Negative means no cap.
    std::int64_t maxBodyBytes = -1;
    std::stop_token stop;
    HeaderFields pendingHeaders;
    HttpResponse response;
    // Ensures `deliverResponse` runs at most once per transfer.
    bool responseDelivered = false;
    bool cancelledByDelegate = false;
    bool bodyTooLarge = false;

    // The cap applies only when collecting a body. An unknown length (-1) never exceeds it. With a
    // cap of 1000, a Content-Length of 1500 fails before any byte is stored.
    bool exceedsBodyCap(std::int64_t bytes) const {
        return body != nullptr && maxBodyBytes >= 0 && bytes > maxBodyBytes;
    }

    // Set first, so a refused response is not offered again at the end of the transfer. False
    // tells the caller to stop: the body is too large or the delegate cancelled.
    bool deliverResponse() {
        responseDelivered = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        response.statusCode = status;
        if (effective != nullptr) response.url = effective;
        response.headers = pendingHeaders;
        response.expectedContentLength = length;
        if (exceedsBodyCap(length)) {
            bodyTooLarge = true;
            return false;
        }
        if (delegate != nullptr && delegate->didReceiveResponse(response) == TransferDelegate::Disposition::cancel) {
            cancelledByDelegate = true;
            return false;
        }
        return true;
    }
};

// Every response of a redirect chain, and a proxy's tunnel answer, passes through here;
// only the header block that precedes the body (or the end) is the final response's.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // A status line starts a new header block, discarding headers of earlier redirect or proxy
    // responses; lines without a colon, such as the blank end line, are skipped.
    if (line.starts_with("HTTP/")) {
        transfer->pendingHeaders = HeaderFields{};
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->pendingHeaders.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    // Returning fewer bytes than given makes libcurl abort with a write error; the flags record
    // the real reason for `perform`.
    if (!transfer->responseDelivered && !transfer->deliverResponse()) return 0;
    if (transfer->body != nullptr) {
        // Checked before appending, so the body never exceeds the cap: 900 held plus a chunk of
        // 200 against a cap of 1000 aborts.
        if (transfer->exceedsBodyCap(static_cast<std::int64_t>(transfer->body->size() + bytes))) {
            transfer->bodyTooLarge = true;
            return 0;
        }
        transfer->body->append(data, bytes);
        return bytes;
    }
    // Stream mode: `body` is null only when a delegate was given.
    const std::span<const std::byte> chunk(reinterpret_cast<const std::byte*>(data), bytes);
    if (!transfer->delegate->didReceiveData(chunk)) {
        transfer->cancelledByDelegate = true;
        return 0;
    }
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Polled during the transfer; a nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, which
    // `kindOf` reports as cancelled.
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    const auto* caFile = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    // A missing store or an unreadable file fails the handshake with CURLE_SSL_CACERT_BADFILE,
    // reported as secureConnectionFailed.
    if (store == nullptr || X509_STORE_load_file(store, caFile->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// Unlisted codes fall back to `failed`.
NetError::Kind kindOf(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return NetError::Kind::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST: return NetError::Kind::cannotFindHost;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return NetError::Kind::resourceUnavailable;
    case CURLE_COULDNT_CONNECT: return NetError::Kind::cannotConnectToHost;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return NetError::Kind::networkConnectionLost;
    case CURLE_PEER_FAILED_VERIFICATION: return NetError::Kind::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return NetError::Kind::secureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK: return NetError::Kind::cancelled;
    case CURLE_TOO_MANY_REDIRECTS: return NetError::Kind::tooManyRedirects;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return NetError::Kind::invalidUrl;
    default: return NetError::Kind::failed;
    }
}

std::string proxyText(const ProxyEndpoint& proxy) {
    const bool isIpv6 = proxy.host.find(':') != std::string::npos && !proxy.host.starts_with("[");
    return "http://" + (isIpv6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

HttpResponse perform(const SessionConfiguration& configuration, const HttpRequest& request,
                     TransferDelegate* delegate, std::stop_token stop) {
    const auto url = Url::parse(request.url);
    if (!url || (url->scheme != "https" && url->scheme != "http")) {
        throw NetError::make(NetError::Kind::invalidUrl, request.url, "only absolute http and https URLs are fetched");
    }
    // Checked before any network work is done.
    if (stop.stop_requested()) throw NetError::make(NetError::Kind::cancelled, request.url, "");
    initialiseCurlOnce();
    ReusableHandle curl;
    if (!curl) throw NetError::make(NetError::Kind::failed, request.url, "cannot create a transfer");

    // Built by hand so an allocation failure frees the partial list before throwing; `headerList`
    // owns it afterwards.
    curl_slist* rawList = nullptr;
    for (const auto& [name, value] : request.headers.all()) {
        const std::string field = name + ": " + value;
        curl_slist* next = curl_slist_append(rawList, field.c_str());
        if (next == nullptr) {
            curl_slist_free_all(rawList);
            throw NetError::make(NetError::Kind::failed, request.url, "out of memory");
        }
        rawList = next;
    }
    const std::unique_ptr<curl_slist, SlistDeleter> headerList(rawList);

    Transfer transfer;
    transfer.curl = curl.get();
    transfer.delegate = delegate;
    transfer.stop = stop;
    transfer.maxBodyBytes = request.maxBodyBytes;
    std::string body;
    // Without a delegate the body is collected here and returned as `response.body`.
    if (delegate == nullptr) transfer.body = &body;

    // At least one second, rounded up: 2.3 gives 3. It bounds the connect and any stall below 1
    // byte/s, not the total duration.
    const auto timeout = static_cast<long>(std::ceil(std::max(request.timeoutSeconds, 1.0)));
    const std::optional<std::filesystem::path> caFile = extraCaFile();
    const std::string caFileText = caFile ? caFile->string() : std::string();
    // Must outlive `curl_easy_perform`, which writes the failure detail into it.
    char errorText[CURL_ERROR_SIZE] = {0};

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Once a request is on https, a redirect must not drop it to plain text.
    const bool isSecure = url->scheme == "https";
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, isSecure ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Sonalith/0.1");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    if (caFile) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        // Passes a pointer to `caFileText`, which stays alive until `perform` returns.
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &caFileText);
    }
    // Chosen by the requested scheme; redirects keep this proxy.
    const std::optional<ProxyEndpoint>& proxy = isSecure ? configuration.httpsProxy : configuration.httpProxy;
    std::string proxyUrl;
    if (proxy) {
        proxyUrl = proxyText(*proxy);
        curl_easy_setopt(handle, CURLOPT_PROXY, proxyUrl.c_str());
    }

    const CURLcode code = curl_easy_perform(handle);
    // An empty body never reaches `onBody`, so the response is delivered here; a refusal at this
    // point becomes `cancelled`.
    const bool refusedAtEnd = code == CURLE_OK && !transfer.responseDelivered && !transfer.deliverResponse();
    // Checked before `code`, because the cap aborts with a write error that would otherwise map to
    // `failed`.
    if (transfer.bodyTooLarge) {
        throw NetError::make(NetError::Kind::responseTooLarge, request.url,
                             "more than " + std::to_string(request.maxBodyBytes) + " bytes");
    }
    if (refusedAtEnd) throw NetError::make(NetError::Kind::cancelled, request.url, "the response was refused");
    if (code != CURLE_OK) {
        // Redirect protocols are limited to https here, so a redirect to any other scheme ends
        // with this code.
        if (isSecure && code == CURLE_UNSUPPORTED_PROTOCOL) {
            throw NetError::make(NetError::Kind::insecureRedirect, request.url, "");
        }
        // Checked before the generic mapping, since a delegate's cancel also surfaces as a write
        // error.
        if (transfer.cancelledByDelegate) throw NetError::make(NetError::Kind::cancelled, request.url, "");
        const std::string detail = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(code);
        throw NetError::make(kindOf(code), request.url, detail);
    }
    HttpResponse response = std::move(transfer.response);
    // Empty in stream mode, where the data went to the delegate.
    response.body = std::move(body);
    return response;
}

}  // namespace

HttpSession::HttpSession(SessionConfiguration configuration) : configuration_(std::move(configuration)) {}

HttpResponse HttpSession::send(const HttpRequest& request, std::stop_token stop) const {
    return perform(configuration_, request, nullptr, std::move(stop));
}

HttpResponse HttpSession::stream(const HttpRequest& request, TransferDelegate& delegate, std::stop_token stop) const {
    return perform(configuration_, request, &delegate, std::move(stop));
}

// Frees only the calling thread's idle handle; other threads keep theirs.
void closeIdleConnections() { ReusableHandle::release(); }

void setExtraCaFile(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(caMutex());
    caSetting() = std::move(path);
}

std::optional<std::filesystem::path> extraCaFile() {
    {
        std::lock_guard lock(caMutex());
        // An explicit setting wins; otherwise the environment is read anew on each call, and an
        // empty value counts as unset.
        if (caSetting()) return caSetting();
    }
    const char* fromEnvironment = std::getenv("SONALITH_EXTRA_CA_FILE");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return std::filesystem::path(fromEnvironment);
    return std::nullopt;
}

}  // namespace sonalith::net
