// The least a first download can cost on this machine while keeping what the client keeps:
// each file fetched in turn over one keep-alive connection, written to a partial file that
// is flushed to disk, renamed into place, stamped, and recorded in a WAL database by a row
// of its own. Nothing else: no listing, no plan, no events, folders opened once. The client's
// first download is compared with this and with a bare curl that flushes nothing.
//
//   bench_download_floor BASE_URL USER PASSWORD LIST_FILE LOCAL_FOLDER RECORD_FILE [MODE]
//
// MODE: "flush" (the default) flushes each file before its rename; "noflush" flushes nothing;
// "folder" also flushes the file's folder after the rename, before the row; "beside" does
// what "folder" does, with each file's flushes and rename on a second thread while the next
// file is fetched, its row written once they have returned, rows in order; "batched" does
// what "beside" does, with one flush of a folder for the renames of up to 32 files in a row
// into it (the flush asked for before the next file's request once that file goes elsewhere
// or the batch is full), their rows written once that flush has returned.
//
// LIST_FILE holds the files' paths below BASE_URL, one per line, "/"-separated.

#include <curl/curl.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Sink {
    int fd = -1;
    bool failed = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t length = size * count;
    size_t done = 0;
    while (done < length) {
        const ssize_t wrote = ::write(sink->fd, data + done, length - done);
        if (wrote <= 0) {
            sink->failed = true;
            return 0;
        }
        done += static_cast<size_t>(wrote);
    }
    return length;
}

std::string url_of(const std::string& base, const std::string& path) {
    std::string url = base + "/";
    for (const char c : path) {
        if (c == ' ') {
            url += "%20";
        } else {
            url += c;
        }
    }
    return url;
}

// Opens (creating when missing) each folder of a relative path below the root once.
int folder_of(int root, const std::string& folder, std::map<std::string, int>& open) {
    if (folder.empty()) {
        return root;
    }
    if (auto found = open.find(folder); found != open.end()) {
        return found->second;
    }
    const auto slash = folder.rfind('/');
    const int parent =
        slash == std::string::npos ? root : folder_of(root, folder.substr(0, slash), open);
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    if (parent < 0) {
        return -1;
    }
    ::mkdirat(parent, name.c_str(), 0777);
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    open[folder] = fd;
    return fd;
}

// One job at a time on a thread of its own: a file's flushes and rename.
class Beside {
  public:
    Beside() : thread_([this] { serve(); }) {}
    ~Beside() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void start(std::function<bool()> job) {
        std::lock_guard lock(mutex_);
        job_ = std::move(job);
        result_.reset();
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return result_.has_value(); });
        return *result_;
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return stopping_ || job_; });
            if (!job_) {
                return;
            }
            auto job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            const bool ok = job();
            lock.lock();
            result_ = ok;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<bool()> job_;
    std::optional<bool> result_;
    bool stopping_ = false;
    std::thread thread_;
};

// Jobs run in the order they came on a thread of their own, each answering by its future.
class Queue {
  public:
    Queue() : thread_([this] { serve(); }) {}
    ~Queue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    std::future<bool> run(std::function<bool()> job) {
        std::packaged_task<bool()> task(std::move(job));
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        changed_.notify_all();
        return done;
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            auto task = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::packaged_task<bool()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

constexpr std::size_t kBatchedNames = 32;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr,
                     "usage: %s BASE_URL USER PASSWORD LIST_FILE LOCAL_FOLDER RECORD_FILE "
                     "[flush|noflush|folder|beside|batched]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argc == 8 ? argv[7] : "flush";
    const bool flush = mode != "noflush";
    const bool batched = mode == "batched";
    const bool folder_flush = mode == "folder" || mode == "beside";
    const bool beside = mode == "beside";
    std::vector<std::string> paths;
    {
        std::ifstream list(argv[4]);
        for (std::string line; std::getline(list, line);) {
            if (!line.empty()) {
                paths.push_back(line);
            }
        }
    }
    const auto started = std::chrono::steady_clock::now();

    sqlite3* db = nullptr;
    if (sqlite3_open(argv[6], &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     "CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, is_dir INTEGER,"
                     " remote_size INTEGER, remote_mtime INTEGER, local_size INTEGER,"
                     " local_mtime INTEGER)",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "record: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_stmt* upsert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO files VALUES (?1, 0, ?2, NULL, ?3, ?4) ON CONFLICT(path) DO "
                       "UPDATE SET remote_size = ?2, local_size = ?3, local_mtime = ?4",
                       -1, &upsert, nullptr);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    const std::string login = std::string(argv[2]) + ":" + argv[3];
    curl_easy_setopt(curl, CURLOPT_USERPWD, login.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);

    const int root = ::open(argv[5], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::perror(argv[5]);
        return 1;
    }
    std::map<std::string, int> folders;
    unsigned long done = 0;
    const auto record = [&](int dir, const std::string& path, const std::string& name) {
        struct stat stamp {};
        ::fstatat(dir, name.c_str(), &stamp, AT_SYMLINK_NOFOLLOW);
        sqlite3_bind_text(upsert, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(upsert, 2, stamp.st_size);
        sqlite3_bind_int64(upsert, 3, stamp.st_size);
        sqlite3_bind_int64(upsert, 4, stamp.st_mtim.tv_sec);
        const bool ok = sqlite3_step(upsert) == SQLITE_DONE;
        sqlite3_reset(upsert);
        if (!ok) {
            std::fprintf(stderr, "record: %s\n", sqlite3_errmsg(db));
        }
        ++done;
        return ok;
    };
    const auto place = [&](int dir, int fd, const std::string& partial, const std::string& name) {
        return (!flush || ::fdatasync(fd) == 0) && ::close(fd) == 0 &&
               ::renameat(dir, partial.c_str(), dir, name.c_str()) == 0 &&
               (!folder_flush || ::fsync(dir) == 0);
    };
    std::optional<Beside> worker;
    if (beside) {
        worker.emplace();
    }
    struct Pending {
        int dir;
        std::string path, name;
    };
    std::optional<Pending> pending;
    // Batched: each batch's files and its folder's flush, closed ones first, then an open one.
    struct Batch {
        int dir;
        std::vector<Pending> files;
        std::vector<std::future<bool>> placed;
        std::optional<std::future<bool>> flushed;
    };
    std::deque<Batch> batches;
    std::optional<Queue> queue;
    if (batched) {
        queue.emplace();
    }
    const auto close_batch = [&] {
        if (!batches.empty() && !batches.back().flushed) {
            const int dir = batches.back().dir;
            batches.back().flushed = queue->run([dir] { return ::fsync(dir) == 0; });
        }
    };
    const auto settle_closed = [&] {
        while (!batches.empty() && batches.front().flushed) {
            Batch batch = std::move(batches.front());
            batches.pop_front();
            bool ok = batch.flushed->get();
            for (std::size_t i = 0; i < batch.files.size(); ++i) {
                ok = batch.placed[i].get() && ok &&
                     record(batch.files[i].dir, batch.files[i].path, batch.files[i].name);
            }
            if (!ok) {
                return false;
            }
        }
        return true;
    };
    for (const auto& path : paths) {
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string partial = name + ".part";
        const int dir = folder_of(root, folder, folders);
        if (batched && !batches.empty() && !batches.back().flushed &&
            (batches.back().dir != dir || batches.back().files.size() >= kBatchedNames)) {
            close_batch();
        }
        Sink sink{::openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (dir < 0 || sink.fd < 0) {
            std::perror(path.c_str());
            return 1;
        }
        const std::string url = url_of(argv[1], path);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        const CURLcode code = curl_easy_perform(curl);
        if (code != CURLE_OK || sink.failed) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), curl_easy_strerror(code));
            return 1;
        }
        if (batched) {
            if (!settle_closed()) {
                return 1;
            }
            if (batches.empty() || batches.back().flushed) {
                batches.push_back(Batch{dir, {}, {}, std::nullopt});
            }
            batches.back().placed.push_back(queue->run([&place, dir, fd = sink.fd, partial, name] {
                return place(dir, fd, partial, name);
            }));
            batches.back().files.push_back(Pending{dir, path, name});
            continue;
        }
        if (pending) {
            if (!worker->wait() || !record(pending->dir, pending->path, pending->name)) {
                return 1;
            }
            pending.reset();
        }
        if (beside) {
            worker->start([&place, dir, fd = sink.fd, partial, name] {
                return place(dir, fd, partial, name);
            });
            pending = Pending{dir, path, name};
            continue;
        }
        if (!place(dir, sink.fd, partial, name)) {
            std::perror(path.c_str());
            return 1;
        }
        if (!record(dir, path, name)) {
            return 1;
        }
    }
    close_batch();
    if (!settle_closed()) {
        return 1;
    }
    if (pending && (!worker->wait() || !record(pending->dir, pending->path, pending->name))) {
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "seconds %.4f\nfiles %lu\n", seconds, done);
    for (const auto& [folder, fd] : folders) {
        ::close(fd);
    }
    ::close(root);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    sqlite3_finalize(upsert);
    sqlite3_close(db);
    return 0;
}
