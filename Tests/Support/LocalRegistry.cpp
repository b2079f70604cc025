#include "Support/LocalRegistry.hpp"

#include "Support/TestCertificate.hpp"
#include "Support/TestFiles.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sonalith::testsupport {

namespace {

// One stored file: its bytes and the options that decide its validators, content type and listed
// size.
struct Entry {
    std::string content;
    LocalRegistry::FileOptions options;
};

// A listing answer served verbatim for one (repo, folder), with an optional raw Link header value.
struct ListingOverride {
    std::string body;
    std::optional<std::string> link;
};

// Header names are stored lowercased so tests can look them up without caring about case; the
// unsigned char cast keeps std::tolower defined for bytes above 127.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// create_directory returns false when the name already exists, so up to 100 random names are tried
// before giving up with an exception.
std::filesystem::path makeTempDirectory() {
    std::random_device device;
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("sonalith-registry-" + std::to_string(device()));
        if (std::filesystem::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("cannot create a temporary directory");
}

// The server's connections, each handled on a thread of its own pool that knows when it is idle:
// a test that forks a child (to kill it at a step, or to run it as another user) must not fork
// while a server thread holds a lock of the memory allocator, which the child would inherit held
// and wait on for ever. glibc's allocator guards its own locks across a fork; the sanitizers' do
// not. So every fork waits until each registry's threads have finished with the connections of
// the child before (a bound stops a server that never goes idle from hanging the test).
class CountedTaskQueue : public httplib::TaskQueue {
public:
    explicit CountedTaskQueue(std::size_t threadCount) {
        {
            // The threads count themselves parked only once all of them are in the list.
            const std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < threadCount; ++i) threads_.emplace_back([this] { work(); });
        }
        // Registration comes after every thread is launched, so a fork's wait can count all of
        // them.
        registerForForks(this);
    }

    // Unregistering first matters because after shutdown the threads exit without parking again,
    // so a fork waiting on this queue would only stop at its 30-second bound.
    ~CountedTaskQueue() override {
        unregisterForForks(this);
        shutdown();
    }

    // unfinished_ counts a task from the moment it is queued, so a task not yet picked up still
    // keeps the queue from looking idle.
    void enqueue(std::function<void()> task) override {
        {
            const std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            ++unfinished_;
        }
        wake_.notify_one();
    }

    // Threads still run queued tasks after shutdown, since work returns only once the deque is
    // empty; the joinable check makes a second call harmless.
    void shutdown() override {
        {
            const std::lock_guard lock(mutex_);
            isShutDown_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    // Waits until every thread of the queue has started and every connection handed to it has
    // been handled and its task freed: each thread is parked, waiting for the next one.
    void waitUntilIdle() {
        // Returns after at most 30 seconds whether or not the queue became idle.
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, std::chrono::seconds(30),
                       [this] { return unfinished_ == 0 && parked_ == threads_.size(); });
    }

private:
    // parked_ goes up and idle_ is notified before each wait, which lets waitUntilIdle see a
    // thread that has just finished a task and is ready for the next.
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ++parked_;
                idle_.notify_all();
                wake_.wait(lock, [this] { return isShutDown_ || !tasks_.empty(); });
                --parked_;
                // Reached with an empty deque only on shutdown, so pending tasks are always taken
                // before a thread ends.
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // The task runs without the lock, so the other threads keep taking connections while
            // this one serves.
            task();
            task = nullptr;  // freed before the queue counts it done
            {
                const std::lock_guard lock(mutex_);
                --unfinished_;
            }
            idle_.notify_all();
        }
    }

    // Function-local statics, so the registry of queues exists before the first queue registers,
    // whatever the static initialisation order.
    static std::mutex& queuesMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<CountedTaskQueue*>& queues() {
        static std::set<CountedTaskQueue*> all;
        return all;
    }
    static void registerForForks(CountedTaskQueue* queue) {
        // The static initialiser makes pthread_atfork run once per process; the prepare handler
        // then runs in the forking thread before every fork.
        static const int registered = pthread_atfork(waitForEveryQueue, nullptr, nullptr);
        (void)registered;
        const std::lock_guard lock(queuesMutex());
        queues().insert(queue);
    }
    static void unregisterForForks(CountedTaskQueue* queue) {
        const std::lock_guard lock(queuesMutex());
        queues().erase(queue);
    }
    // Holding queuesMutex keeps a queue from unregistering, and thus from being destroyed, while
    // the fork waits on it.
    static void waitForEveryQueue() {
        const std::lock_guard lock(queuesMutex());
        for (CountedTaskQueue* queue : queues()) queue->waitUntilIdle();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    // Tasks queued or running; zero together with every thread parked means idle.
    std::size_t unfinished_ = 0;
    std::size_t parked_ = 0;
    bool isShutDown_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

// All request-visible state is guarded by mutex; server, thread, certificate, paths and port are
// set only in the constructor and destructor.
struct LocalRegistry::Impl {
    mutable std::mutex mutex;
    // Repository → file path → entry; paths are kept sorted, so a listing emits entries in path
    // order.
    std::map<std::string, std::map<std::string, Entry>> repos;
    std::map<std::pair<std::string, std::string>, ListingOverride> overrides;
    // Scanned in order of addition; the first fault matching the path and query is used.
    std::vector<Fault> faults;
    // (repo, folder) pairs whose listings nest a new directory for ever; an empty folder covers
    // the whole repository.
    std::set<std::pair<std::string, std::string>> endlessNesting;
    std::set<std::pair<std::string, std::string>> endlessPages;
    // addFile inserts here but removeFile never erases, so fileRequestCount still accepts paths of
    // files later removed.
    std::map<std::string, std::set<std::string>> everServed;  // by repository, what removeFile took too
    std::string mountPath;
    std::optional<int> failEveryRequestWith;
    std::vector<RecordedRequest> requests;
    // Entries per listing page; setPageSize keeps it at least 1.
    std::size_t pageSize = 1000;

    std::filesystem::path directory;
    std::filesystem::path caFile;
    TestCertificate certificate;
    std::unique_ptr<httplib::SSLServer> server;
    // Atomic because the constructor polls it from its own thread while the server thread sets it.
    std::atomic<CountedTaskQueue*> queue{nullptr};  // made by the server's thread once it listens
    std::thread thread;
    int port = 0;

    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port); }

    // Without an explicit etag the tag is a hash of the content, so replaceContent changes the
    // default tag; weakEtag adds the W/ prefix.
    static std::string etagOf(const Entry& entry) {
        const std::string tag = entry.options.etag.empty()
                                    ? std::to_string(std::hash<std::string>{}(entry.content))
                                    : entry.options.etag;
        return (entry.options.weakEtag ? "W/\"" : "\"") + tag + "\"";
    }

    static void setValidators(const Entry& entry, httplib::Response& response) {
        if (entry.options.sendEtag) response.set_header("ETag", etagOf(entry));
        if (!entry.options.lastModified.empty()) response.set_header("Last-Modified", entry.options.lastModified);
    }

    // A fault without a query matches any query. times is decremented on each use and the fault
    // removed at zero or below, so times 3 fires three times and times 0 still fires once; the
    // returned copy is taken before the decrement.
    std::optional<Fault> takeFault(const std::string& path, const std::string& query) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->path != path || (it->query && *it->query != query)) continue;
            Fault fault = *it;
            if (--it->times <= 0) faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    // The query is rebuilt as name=value pairs joined by "&" in the order request.params holds
    // them, not as the raw query string.
    void record(const httplib::Request& request) {
        RecordedRequest recorded;
        recorded.path = request.path;
        for (const auto& [name, value] : request.params) {
            recorded.query += (recorded.query.empty() ? "" : "&") + name + "=" + value;
        }
        for (const auto& [name, value] : request.headers) recorded.headers[lowered(name)] = value;
        requests.push_back(std::move(recorded));
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        // The server would otherwise cut the body to the requested range on its own; every
        // range answer here is made by hand so that it can be wrong on purpose.
        const_cast<httplib::Request&>(request).ranges.clear();
        // The whole request is handled under the one mutex, so requests are served one at a time
        // and always see a consistent set of files and faults.
        std::unique_lock lock(mutex);
        record(request);
        // Recording happens first, so refused requests still show up in requests().
        if (failEveryRequestWith) {
            response.status = *failEveryRequestWith;
            response.set_content("refused", "text/plain");
            return;
        }
        std::string path = request.path;
        // With mount "/m", "/m/x" is served as "/x"; "/m" alone and any path outside the mount get
        // a bare 404.
        if (!mountPath.empty()) {
            if (!path.starts_with(mountPath + "/")) {
                response.status = 404;
                return;
            }
            path.erase(0, mountPath.size());
        }
        // Faults match the path after the mount prefix is stripped and the query as record rebuilt
        // it.
        if (auto fault = takeFault(path, requests.back().query)) {
            // A file fault on a missing file returns false and falls through to normal serving,
            // but it has already been used up.
            if (applyFault(*fault, path, request, response, lock)) return;
        }
        if (path.starts_with("/api/models/")) {
            serveListing(path, request, response);
        } else {
            serveFile(path, request, response, false);
        }
    }

    // True when the fault made the whole answer.
    bool applyFault(const Fault& fault, const std::string& path, const httplib::Request& request,
                    httplib::Response& response, std::unique_lock<std::mutex>&) {
        switch (fault.action) {
        case FaultAction::status:
            response.status = fault.status;
            if (fault.retryAfter) response.set_header("Retry-After", *fault.retryAfter);
            response.set_content(fault.body, fault.contentType);
            return true;
        case FaultAction::redirect:
            response.status = 302;
            response.set_header("Location", fault.location);
            return true;
        // Sends the whole body with 200 even when the request asked for a range.
        case FaultAction::ignoreRange:
            serveFile(path, request, response, true);
            return true;
        // Chunked transfer with no Content-Length; the lambda holds its own copy of the content,
        // so later changes to the entry do not affect a transfer already under way.
        case FaultAction::unannouncedLength: {
            const Entry* entry = findFile(path);
            if (entry == nullptr) return false;
            setValidators(*entry, response);
            response.status = 200;
            response.set_chunked_content_provider(entry->options.contentType,
                                                  [content = entry->content](std::size_t offset, httplib::DataSink& sink) {
                                                      // offset is the number of bytes already sent, so
                                                      // each call sends up to 16 KiB more; empty content
                                                      // is finished on the first call.
                                                      const std::size_t piece = std::min<std::size_t>(content.size() - offset, 16384);
                                                      if (piece > 0) sink.write(content.data() + offset, piece);
                                                      if (offset + piece >= content.size()) sink.done();
                                                      return true;
                                                  });
            return true;
        }
        case FaultAction::longUnannouncedBody: {
            const Entry* entry = findFile(path);
            // Empty content is refused here because the copy count below divides by its size.
            if (entry == nullptr || entry->content.empty()) return false;
            setValidators(*entry, response);
            response.status = 200;
            // Whole copies of the content in pieces of about 16 KiB, however short the content.
            const std::size_t copies = (16384 + entry->content.size() - 1) / entry->content.size();
            std::string block;
            for (std::size_t i = 0; i < copies; ++i) block += entry->content;
            response.set_chunked_content_provider(
                entry->options.contentType,
                [block = std::move(block), period = entry->content.size(), total = fault.bytes](
                    std::size_t offset, httplib::DataSink& sink) {
                    // Because the block is whole copies, starting at offset % period continues the
                    // repetition seamlessly; each piece stops at the block's end or at fault.bytes
                    // in total.
                    const std::size_t start = offset % period;
                    const std::size_t piece = std::min(block.size() - start, total - offset);
                    // A failed write returns false, which ends the response.
                    if (piece > 0 && !sink.write(block.data() + start, piece)) return false;
                    if (offset + piece >= total) sink.done();
                    return true;
                });
            return true;
        }
        case FaultAction::dropAfterBytes:
        case FaultAction::truncateTo:
        case FaultAction::wrongContentRange: {
            const Entry* entry = findFile(path);
            if (entry == nullptr) return false;
            setValidators(*entry, response);
            // The body is cut to fault.bytes and sent with a matching Content-Length, so only the
            // size is wrong, not the framing.
            if (fault.action == FaultAction::truncateTo) {
                response.status = 200;
                response.set_content(entry->content.substr(0, fault.bytes), entry->options.contentType);
            } else if (fault.action == FaultAction::wrongContentRange) {
                // Answers 206 starting at fault.bytes whatever range was asked for, with the
                // header telling the truth about that start.
                const std::size_t size = entry->content.size();
                response.status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(fault.bytes) + "-" +
                                                         std::to_string(size - 1) + "/" + std::to_string(size));
                response.set_content(entry->content.substr(fault.bytes), entry->options.contentType);
            } else {
                // Announces the full length but sends only the first cut bytes; returning false
                // then closes the connection mid-body.
                const std::string content = entry->content;
                const std::size_t cut = std::min(fault.bytes, content.size());
                response.status = 200;
                response.set_content_provider(
                    content.size(), entry->options.contentType,
                    [content, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        if (offset < cut) sink.write(content.data() + offset, cut - offset);
                        return offset < cut;  // false closes the connection short of the length
                    });
            }
            return true;
        }
        }
        // Reached only for an action the switch does not name; the request is then served
        // normally.
        return false;
    }

    const Entry* findFile(const std::string& path) const {
        const auto marker = path.find("/resolve/main/");
        if (marker == std::string::npos || path.size() < 2) return nullptr;
        const std::string repo = path.substr(1, marker - 1);
        const std::string file = path.substr(marker + std::string("/resolve/main/").size());
        const auto repoIt = repos.find(repo);
        if (repoIt == repos.end()) return nullptr;
        const auto fileIt = repoIt->second.find(file);
        return fileIt == repoIt->second.end() ? nullptr : &fileIt->second;
    }

    // Only open-ended "bytes=N-" ranges are honoured; any other Range header, or ignoreRange,
    // yields the whole body with 200.
    void serveFile(const std::string& path, const httplib::Request& request, httplib::Response& response,
                   bool ignoreRange) {
        const Entry* entry = findFile(path);
        if (entry == nullptr) {
            response.status = 404;
            response.set_content("{\"error\":\"Entry not found\"}", "application/json");
            return;
        }
        const std::string etag = etagOf(*entry);
        setValidators(*entry, response);
        const std::string& content = entry->content;

        std::optional<std::size_t> start;
        const std::string range = request.get_header_value("Range");
        if (!ignoreRange && range.starts_with("bytes=") && range.ends_with("-")) {
            start = std::stoull(range.substr(6, range.size() - 7));
            if (request.has_header("If-Range")) {
                const std::string validator = request.get_header_value("If-Range");
                // If-Range succeeds only on an exact match with a strong ETag or with the
                // Last-Modified text; on a mismatch the range is dropped and the full body is
                // sent.
                const bool matches = (entry->options.sendEtag && validator == etag && !entry->options.weakEtag) ||
                                     (!entry->options.lastModified.empty() && validator == entry->options.lastModified);
                if (!matches) start.reset();
            }
        }
        if (!start) {
            response.status = 200;
            response.set_content(content, entry->options.contentType);
            return;
        }
        // A start at or past the end, including any start on an empty file, gets 416 with no body.
        if (*start >= content.size()) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
            return;
        }
        // For 10-byte content and "bytes=4-" this sends 206, "bytes 4-9/10" and the last 6 bytes.
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                                 std::to_string(content.size() - 1) + "/" +
                                                 std::to_string(content.size()));
        response.set_content(content.substr(*start), entry->options.contentType);
    }

    // Returns true when it made the answer. Endless nesting answers each folder with a single
    // directory "<folder>/d", so a recursive walk never reaches a bottom. Endless pages need an
    // exact folder match and answer cursor N with one file "pageN.bin" and a Link to cursor N + 1.
    bool serveMisbehavingListing(const std::string& repo, const std::string& folder, const std::string& path,
                                 const httplib::Request& request, httplib::Response& response) {
        const bool isNested = std::any_of(endlessNesting.begin(), endlessNesting.end(), [&](const auto& nesting) {
            return nesting.first == repo &&
                   (nesting.second.empty() || folder == nesting.second || folder.starts_with(nesting.second + "/"));
        });
        if (isNested) {
            const nlohmann::json nested = {{{"type", "directory"}, {"path", folder.empty() ? "d" : folder + "/d"}}};
            response.status = 200;
            response.set_content(nested.dump(), "application/json");
            return true;
        }
        if (!endlessPages.contains({repo, folder})) return false;
        const std::size_t cursor = request.has_param("cursor") ? std::stoull(request.get_param_value("cursor")) : 0;
        const std::string prefix = folder.empty() ? "" : folder + "/";
        const nlohmann::json page = {{{"type", "file"}, {"path", prefix + "page" + std::to_string(cursor) + ".bin"}, {"size", 1}}};
        response.status = 200;
        response.set_header("Link", "<" + baseUrl() + mountPath + path + "?cursor=" + std::to_string(cursor + 1) +
                                        ">; rel=\"next\"");
        response.set_content(page.dump(), "application/json");
        return true;
    }

    // Misbehaving listings take precedence over overrides, which take precedence over the stored
    // files.
    void serveListing(const std::string& path, const httplib::Request& request, httplib::Response& response) {
        // /api/models/<owner>/<name>/tree/main[/<folder>]
        const std::string rest = path.substr(std::string("/api/models/").size());
        const auto marker = rest.find("/tree/main");
        if (marker == std::string::npos) {
            response.status = 404;
            return;
        }
        const std::string repo = rest.substr(0, marker);
        std::string folder = rest.substr(marker + std::string("/tree/main").size());
        // Listings of "…/tree/main" and "…/tree/main/" both mean the repository root.
        if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);

        if (serveMisbehavingListing(repo, folder, path, request, response)) return;
        if (const auto it = overrides.find({repo, folder}); it != overrides.end()) {
            response.status = 200;
            if (it->second.link) response.set_header("Link", *it->second.link);
            response.set_content(it->second.body, "application/json");
            return;
        }
        const auto repoIt = repos.find(repo);
        if (repoIt == repos.end()) {
            response.status = 404;
            response.set_content("{\"error\":\"Repository not found\"}", "application/json");
            return;
        }
        nlohmann::json entries = nlohmann::json::array();
        std::set<std::string> directories;
        const std::string prefix = folder.empty() ? "" : folder + "/";
        // Only immediate children are listed: with files "a.bin", "x/y.bin" and "x/z/w.bin" the
        // root lists file "a.bin" and directory "x" once.
        for (const auto& [filePath, entry] : repoIt->second) {
            if (!filePath.starts_with(prefix)) continue;
            const std::string remainder = filePath.substr(prefix.size());
            if (const auto slash = remainder.find('/'); slash != std::string::npos) {
                const std::string directory = prefix + remainder.substr(0, slash);
                if (directories.insert(directory).second) {
                    entries.push_back({{"type", "directory"}, {"path", directory}, {"oid", "0"}});
                }
                continue;
            }
            nlohmann::json item = {{"type", "file"}, {"path", filePath}, {"oid", "0"}};
            if (entry.options.listSize) {
                // listedSize lets a test announce a size that differs from the real content
                // length.
                item["size"] = entry.options.listedSize.value_or(static_cast<long>(entry.content.size()));
            }
            entries.push_back(item);
        }
        // The cursor is an index into the full entry list; 2500 entries with pages of 1000 give
        // cursors 0, 1000 and 2000, and only the last page has no Link.
        std::size_t cursor = 0;
        if (request.has_param("cursor")) cursor = std::stoull(request.get_param_value("cursor"));
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = cursor; i < entries.size() && i < cursor + pageSize; ++i) page.push_back(entries[i]);
        if (cursor + pageSize < entries.size()) {
            response.set_header("Link", "<" + baseUrl() + mountPath + path + "?cursor=" + std::to_string(cursor + pageSize) +
                                            ">; rel=\"next\"");
        }
        response.status = 200;
        response.set_content(page.dump(), "application/json");
    }
};

// Generates a fresh certificate for each registry.
LocalRegistry::LocalRegistry() : LocalRegistry(TestCertificate::generate()) {}

// The same PEM is loaded as the server's certificate and written to caFile for clients to trust;
// the key file is removed as soon as the server has loaded it.
LocalRegistry::LocalRegistry(const TestCertificate& certificate) : impl_(std::make_unique<Impl>()) {
    impl_->directory = makeTempDirectory();
    impl_->certificate = certificate;
    impl_->caFile = impl_->directory / "registry-ca.pem";
    const auto keyFile = impl_->directory / "registry-key.pem";
    writeFile(impl_->caFile, certificate.certificatePem);
    writeFile(keyFile, certificate.privateKeyPem);
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->caFile.c_str(), keyFile.c_str());
    std::filesystem::remove(keyFile);
    if (!impl_->server->is_valid()) throw std::runtime_error("local registry: TLS setup failed");
    // Without it, a header write and a body write wait on the client's delayed acknowledgement.
    impl_->server->set_tcp_nodelay(true);
    // Lets a client reuse one connection for up to 1000 requests.
    impl_->server->set_keep_alive_max_count(1000);
    Impl* impl = impl_.get();
    // Every GET path goes to handle, which does its own routing.
    impl_->server->Get(".*", [impl](const httplib::Request& request, httplib::Response& response) {
        impl->handle(request, response);
    });
    impl_->server->new_task_queue = [impl] {
        auto* queue = new CountedTaskQueue(CPPHTTPLIB_THREAD_POOL_COUNT);
        impl->queue = queue;
        return queue;
    };
    // Port 0 lets the system choose a free loopback port; a non-positive result means the bind
    // failed.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("local registry: cannot bind to 127.0.0.1");
    impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    // The server only becomes usable once it is running and has made its queue, so the constructor
    // polls for both.
    while (!impl_->server->is_running() || impl_->queue == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Its threads are all started before a test may fork.
    impl_->queue.load()->waitUntilIdle();
}

// The server is stopped before its thread is joined; the temporary folder is removed with errors
// ignored.
LocalRegistry::~LocalRegistry() {
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    std::error_code ignored;
    std::filesystem::remove_all(impl_->directory, ignored);
}

// Tests then address everything under the prefix, e.g. "/mirror/api/models/…".
void LocalRegistry::setMountPath(std::string path) {
    std::lock_guard lock(impl_->mutex);
    impl_->mountPath = std::move(path);
}

// std::nullopt turns the blanket failure off again.
void LocalRegistry::failEveryRequest(std::optional<int> status) {
    std::lock_guard lock(impl_->mutex);
    impl_->failEveryRequestWith = status;
}

std::string LocalRegistry::baseUrl() const { return impl_->baseUrl(); }

const std::filesystem::path& LocalRegistry::caFile() const { return impl_->caFile; }

const TestCertificate& LocalRegistry::certificate() const { return impl_->certificate; }

void LocalRegistry::addFile(const std::string& repo, const std::string& path, std::string content) {
    addFile(repo, path, std::move(content), FileOptions{});
}

// Adding an existing path replaces its content and options.
void LocalRegistry::addFile(const std::string& repo, const std::string& path, std::string content,
                            FileOptions options) {
    std::lock_guard lock(impl_->mutex);
    impl_->everServed[repo].insert(path);
    impl_->repos[repo][path] = Entry{std::move(content), std::move(options)};
}

// Only regular files are added, each under its path relative to folder with forward slashes, so
// they can be served and listed as repository paths.
void LocalRegistry::addFolder(const std::string& repo, const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        addFile(repo, std::filesystem::relative(entry.path(), folder).generic_string(), content.str());
    }
}

// operator[] leaves an empty repository behind even if none existed, so its root listing becomes
// an empty array instead of a 404.
void LocalRegistry::removeFile(const std::string& repo, const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->repos[repo].erase(path);
}

// A missing path is created with default options; the new content also changes the default ETag.
void LocalRegistry::replaceContent(const std::string& repo, const std::string& path, std::string content) {
    std::lock_guard lock(impl_->mutex);
    impl_->repos[repo][path].content = std::move(content);
}

void LocalRegistry::setPageSize(std::size_t entries) {
    std::lock_guard lock(impl_->mutex);
    impl_->pageSize = std::max<std::size_t>(entries, 1);
}

void LocalRegistry::setListingOverride(const std::string& repo, const std::string& folder, std::string body,
                                       std::optional<std::string> linkHeader) {
    std::lock_guard lock(impl_->mutex);
    impl_->overrides[{repo, folder}] = ListingOverride{std::move(body), std::move(linkHeader)};
}

void LocalRegistry::setEndlessNesting(const std::string& repo, const std::string& folder) {
    std::lock_guard lock(impl_->mutex);
    impl_->endlessNesting.insert({repo, folder});
}

void LocalRegistry::setEndlessPages(const std::string& repo, const std::string& folder) {
    std::lock_guard lock(impl_->mutex);
    impl_->endlessPages.insert({repo, folder});
}

// Appended, so an earlier fault on the same path and query is used up first.
void LocalRegistry::addFault(Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(std::move(fault));
}

std::vector<LocalRegistry::RecordedRequest> LocalRegistry::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Recorded paths keep the mount prefix, so a prefix must lie inside the mount or be a prefix of
// it: with mount "/m", "/m/api" and "/" are accepted but "/api" throws.
std::size_t LocalRegistry::requestCount(const std::string& pathPrefix) const {
    std::lock_guard lock(impl_->mutex);
    const std::string mounted = impl_->mountPath + "/";
    if (!impl_->mountPath.empty() && !pathPrefix.starts_with(mounted) && !mounted.starts_with(pathPrefix)) {
        throw std::invalid_argument("requestCount: \"" + pathPrefix + "\" lies outside the mount path \"" +
                                    impl_->mountPath + "\"; count files with fileRequestCount");
    }
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [&](const auto& r) { return r.path.starts_with(pathPrefix); }));
}

// Refuses a repository and prefix that no addFile ever stored, then counts requests starting with
// the mounted file path.
std::size_t LocalRegistry::fileRequestCount(const std::string& repo, const std::string& pathPrefix) const {
    std::lock_guard lock(impl_->mutex);
    const auto served = impl_->everServed.find(repo);
    const bool canMatch = served != impl_->everServed.end() &&
                          std::any_of(served->second.begin(), served->second.end(),
                                      [&](const std::string& path) { return path.starts_with(pathPrefix); });
    if (!canMatch) {
        throw std::invalid_argument("fileRequestCount: the registry never served a file of \"" + repo +
                                    "\" at a path starting with \"" + pathPrefix + "\"");
    }
    const std::string wanted = impl_->mountPath + filePath(repo, pathPrefix);
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [&](const auto& r) { return r.path.starts_with(wanted); }));
}

void LocalRegistry::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

std::string LocalRegistry::filePath(const std::string& repo, const std::string& path) {
    return "/" + repo + "/resolve/main/" + path;
}

// For example, listingPath("o/n", "a") is "/api/models/o/n/tree/main/a"; an empty folder gives the
// root listing.
std::string LocalRegistry::listingPath(const std::string& repo, const std::string& folder) {
    return "/api/models/" + repo + "/tree/main" + (folder.empty() ? "" : "/" + folder);
}

}  // namespace sonalith::testsupport
