// The live page's web side (live_server.h), on cpp-httplib for HTTP and
// nlohmann's JSON for the requests and replies. It only reads what the host
// loop publishes (the ring, the figures) and hands it writes and controls
// through LiveWrites and LiveControls; nothing here blocks the loop.

#include "live_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "live_assets.h"
#include "live_connections.h"
#include "snapshot_list.h"

namespace gatehost {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxBody = 4096;
constexpr int kMaxStreams = 16;
constexpr std::size_t kMaxRowsPerPush = 400;
constexpr std::size_t kMaxStreamChannels = 512;
constexpr std::size_t kLogTailBytes = 32 * 1024;
// Changes per second, and the burst, across all clients.
constexpr double kChangesPerSecond = 100.0;
constexpr double kChangeBurst = 200.0;
constexpr auto kWriteWait = std::chrono::seconds(3);

// Constant time, so the token can't be guessed a byte at a time.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

void Reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& reason) {
    Reply(res, status, Json{{"error", reason}});
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

long FileSize(const std::string& name) {
    FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return -1;
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    std::fclose(file);
    return size;
}

std::string ReadRange(const std::string& name, long from, long to) {
    std::string text;
    FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr || from >= to) {
        if (file != nullptr) std::fclose(file);
        return text;
    }
    if (std::fseek(file, from, SEEK_SET) == 0) {
        text.resize(static_cast<std::size_t>(to - from));
        text.resize(std::fread(&text[0], 1, text.size(), file));
    }
    std::fclose(file);
    return text;
}

// The lines of the log written since `from`, whole lines only, at most the
// last 256 KiB of them.
std::vector<std::string> LinesSince(const std::string& log, long from) {
    std::vector<std::string> lines;
    long end = FileSize(log);
    if (end <= from) return lines;
    if (end - from > 256 * 1024) from = end - 256 * 1024;
    std::string text = ReadRange(log, from, end);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string::npos) break;
        std::string line = text.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = stop + 1;
    }
    return lines;
}

// A model time as the log gives it: 12 digits at most.
std::string TimeText(double time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.12g", time);
    return text;
}

// Whether a line of the log is the driver's refusal of a write to `name`
// ("writing NAME was refused: ..." or "writing VALUE to NAME was refused: ...").
bool RefusesWriteOf(const std::string& line, const std::string& name) {
    const std::size_t writing = line.find("writing ");
    if (writing == std::string::npos || name.empty()) return false;
    return line.find("writing " + name + " was refused", writing) != std::string::npos ||
           line.find(" to " + name + " was refused", writing) != std::string::npos;
}

// The refusal of the model that has ended, which names the first variable
// written only.
bool RefusesEveryWrite(const std::string& line) {
    return line.find("was refused: the model has ended") != std::string::npos;
}

class RateLimit {
public:
    bool Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        tokens_ =
            std::min(kChangeBurst, tokens_ + std::chrono::duration<double>(now - last_).count() * kChangesPerSecond);
        last_ = now;
        if (tokens_ < 1.0) return false;
        tokens_ -= 1.0;
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    std::mutex mutex_;
    double tokens_ = kChangeBurst;
    Clock::time_point last_ = Clock::now();
};

// The value a write means for the channel's type, or the reason it can't be.
bool ValueForType(const Json& value, const std::string& type, double* number, std::string* reason) {
    if (value.is_boolean()) {
        if (type != "boolean") {
            *reason = "a " + type + " channel takes a number, not " + value.dump();
            return false;
        }
        *number = value.get<bool>() ? 1.0 : 0.0;
        return true;
    }
    if (!value.is_number()) {
        *reason = "the value must be a number" + std::string(type == "boolean" ? " or true/false" : "") + ", not " +
                  value.dump();
        return false;
    }
    *number = value.get<double>();
    if (!std::isfinite(*number)) {
        *reason = "the value must be a finite number";
        return false;
    }
    if (type == "boolean" && *number != 0.0 && *number != 1.0) {
        *reason = "a boolean channel takes true, false, 0 or 1, not " + value.dump();
        return false;
    }
    if (type == "integer" && (*number != std::floor(*number) || std::fabs(*number) > 9007199254740992.0)) {
        *reason = "an integer channel takes a whole number up to 2^53, not " + value.dump();
        return false;
    }
    return true;
}

// What the log says of the model's runs: it has ended, or its runs fail
// (and until when). Read as it grows, a little at a time.
class RunWatch {
public:
    explicit RunWatch(const std::string& log) : log_(log) {}

    // "ended", "failing" or empty, with the log's line that says so.
    std::string Condition(double modelTime, std::string* line) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - lastScan_ >= std::chrono::milliseconds(200)) {
            Scan(modelTime);
            lastScan_ = now;
        }
        // Time moving again means a run got through.
        if (failing_ && modelTime > failedAt_) failing_ = false;
        if (ended_) {
            *line = endLine_;
            return "ended";
        }
        if (failing_) {
            *line = failLine_;
            return "failing";
        }
        return std::string();
    }

private:
    void Scan(double modelTime) {
        long end = FileSize(log_);
        if (end < offset_) offset_ = 0;  // a new log
        if (end <= offset_) return;
        const long to = std::min(end, offset_ + 256 * 1024L);
        const std::string text = ReadRange(log_, offset_, to);
        std::size_t start = 0;
        for (std::size_t stop; (stop = text.find('\n', start)) != std::string::npos; start = stop + 1) {
            const std::string line = text.substr(start, stop - start);
            if (line.find("was refused: the model has ended") != std::string::npos ||
                line.find("was refused: the model could not be initialized") != std::string::npos) {
                ended_ = true;
                endLine_ = line;
            } else if (line.find(": run to ") != std::string::npos && line.find(" failed") != std::string::npos) {
                failing_ = true;
                failedAt_ = modelTime;
                failLine_ = line;
            } else if (line.find("failed in a row after the one logged") != std::string::npos) {
                failing_ = false;
            } else if (line.find(" restored from ") != std::string::npos) {
                ended_ = failing_ = false;
            }
        }
        // A line longer than the window is passed over.
        offset_ += start == 0 && to - offset_ >= 256 * 1024L ? to - offset_ : static_cast<long>(start);
    }

    std::string log_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point lastScan_{};
    long offset_ = 0;
    bool ended_ = false, failing_ = false;
    double failedAt_ = 0.0;
    std::string endLine_, failLine_;
};

}  // namespace

struct LiveServer::Impl {
    LiveServerSetup setup;
    const ValueRing& ring;
    LiveWrites& writes;
    LiveControls& controls;
    const LiveFigures& figures;
    LiveHttp server{ConnectionRules()};
    bool started = false;
    int port = 0;
    RunWatch watch;
    std::mutex refusalsMutex;
    std::map<unsigned, std::string> refusals;  // the driver's last refusal line, by channel
    std::atomic<int> streams{0};
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> nextWriteId{1};
    RateLimit changes;

    Impl(const LiveServerSetup& s, const ValueRing& r, LiveWrites& w, LiveControls& c, const LiveFigures& f)
        : setup(s), ring(r), writes(w), controls(c), figures(f), watch(s.logFile) {}

    int ColumnOf(unsigned channel) const {
        for (std::size_t i = 0; i < setup.channels.size(); ++i) {
            if (setup.channels[i].number == channel) return static_cast<int>(i);
        }
        return -1;
    }

    int ColumnNamed(const std::string& name) const {
        for (std::size_t i = 0; i < setup.channels.size(); ++i) {
            if (setup.channels[i].name == name && setup.channels[i].writable) return static_cast<int>(i);
        }
        return -1;
    }

    bool HostAccepted(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        const std::string port = ":" + std::to_string(this->port);
        for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
            if (host == name + port) return true;
        }
        if (host == setup.address + port) return true;
        // Listening on every interface, the address a client reached us at
        // is one of this machine's own.
        return setup.address == "0.0.0.0" && !req.local_addr.empty() && host == req.local_addr + port;
    }

    bool TokenGiven(const httplib::Request& req) const {
        std::string given = req.get_header_value("X-Modelgate-Token");
        if (given.empty() && req.method == "GET") given = req.get_param_value("token");
        return SameText(given, setup.token);
    }

    // A change must come from our own page: the token in a header (which a
    // form on another site can't send, and a script there can't without our
    // consent to its preflight), a JSON body, and no foreign Origin.
    bool ChangeAccepted(const httplib::Request& req, httplib::Response& res) {
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
            Refuse(res, 403, "cross-site request refused (Origin " + origin + ")");
            return false;
        }
        if (!SameText(req.get_header_value("X-Modelgate-Token"), setup.token)) {
            Refuse(res, 403, "missing or wrong token: use the address gatehost printed");
            return false;
        }
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            Refuse(res, 415, "the body must be JSON (Content-Type: application/json)");
            return false;
        }
        if (!changes.Take()) {
            Refuse(res, 429, "too many changes; at most 100 a second");
            return false;
        }
        return true;
    }

    bool ParseBody(const httplib::Request& req, httplib::Response& res, Json* body) {
        // A chunked body is bounded only as it is read, a little above this.
        if (req.body.size() > kMaxBody) {
            Refuse(res, 413, "the request is too large");
            return false;
        }
        *body = Json::parse(req.body, nullptr, false);
        if (body->is_discarded() || !body->is_object()) {
            Refuse(res, 400, "the body is not a JSON object");
            return false;
        }
        return true;
    }

    // running, paused, frozen, ended (the model ended the simulation or
    // could not start), failing (runs fail and time stands) or stopped.
    std::string RunState(double time, std::string* why) {
        if (figures.ended.load() || controls.stop.load() || stopping.load()) return "stopped";
        const std::string condition = watch.Condition(time, why);
        if (!condition.empty()) return condition;
        if (figures.frozen.load() == 1) return "frozen";
        return figures.held.load() ? "paused" : "running";
    }

    Json Figures() {
        const double speed = controls.speed.load();
        const double time = figures.time.load();
        std::string why;
        const std::string state = RunState(time, &why);
        Json figuresNow{{"cycle", figures.cycles.load()},
                        {"time", time},
                        {"timeOfModel", figures.timeOfModel.load()},
                        {"state", state},
                        {"paused", controls.paused.load()},
                        {"frozen", figures.frozen.load() < 0 ? Json(nullptr) : Json(figures.frozen.load() == 1)},
                        {"speed", speed == 0.0 ? Json("max") : Json(speed)},
                        {"meanMs", figures.meanMs.load()},
                        {"worstMs", figures.worstMs.load()},
                        {"budgetMs", speed == 0.0 ? Json(nullptr) : Json(10.0 / speed)}};
        if (!why.empty()) figuresNow["why"] = why;
        return figuresNow;
    }

    void Routes() {
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                           "frame-ancestors 'none'");
            if (!HostAccepted(req)) {
                Refuse(res, 421, "unexpected Host header '" + req.get_header_value("Host") + "'");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.path.rfind("/api/", 0) == 0 && !TokenGiven(req)) {
                Refuse(res, 403, "missing or wrong token: use the address gatehost printed");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        for (std::size_t i = 0; i < kLiveAssetCount; ++i) {
            const LiveAsset& asset = kLiveAssets[i];
            server.Get(asset.path, [asset](const httplib::Request&, httplib::Response& res) {
                res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.type);
            });
        }

        server.Get("/api/channels", [this](const httplib::Request&, httplib::Response& res) {
            Json list = Json::array();
            for (const LiveChannel& c : setup.channels) {
                list.push_back({{"number", c.number},
                                {"name", c.name},
                                {"kind", c.kind},
                                {"type", c.type},
                                {"unit", c.unit},
                                {"description", c.description},
                                {"writable", c.writable}});
                if (c.group >= 0) list.back()["group"] = c.group;
            }
            Json groups = Json::array();
            for (const ChannelGroup& g : setup.groups) groups.push_back({{"name", g.name}, {"what", g.what}});
            Reply(res, 200, Json{{"channels", list}, {"groups", groups}, {"cycleSeconds", setup.cycleSeconds}});
        });

        server.Get("/api/status",
                   [this](const httplib::Request&, httplib::Response& res) { Reply(res, 200, Figures()); });

        server.Get("/api/log", [this](const httplib::Request&, httplib::Response& res) {
            long end = FileSize(setup.logFile);
            std::string text =
                end < 0 ? std::string()
                        : ReadRange(setup.logFile, std::max(0L, end - static_cast<long>(kLogTailBytes)), end);
            res.set_content(text, "text/plain; charset=utf-8");
        });

        server.Get("/api/dsres.mat", [this](const httplib::Request&, httplib::Response& res) {
            Download(res, setup.resultFile, "dsres.mat", "application/octet-stream", false);
        });
        server.Get("/api/table.csv", [this](const httplib::Request&, httplib::Response& res) {
            Download(res, setup.tableFile, "table.csv", "text/csv", true);
        });

        server.Get("/api/stream", [this](const httplib::Request& req, httplib::Response& res) { Stream(req, res); });

        server.Post("/api/write", [this](const httplib::Request& req, httplib::Response& res) { Write(req, res); });
        server.Post("/api/control", [this](const httplib::Request& req, httplib::Response& res) { Control(req, res); });
        server.Get("/api/snapshots", [this](const httplib::Request&, httplib::Response& res) { Snapshots(res); });
        server.Post("/api/snapshot",
                    [this](const httplib::Request& req, httplib::Response& res) { Snapshot(req, res); });

        server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
            Refuse(res, 403, "cross-site requests are refused");
        });
        server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return;
            Refuse(res, res.status,
                   res.status == 413   ? "the request is too large"
                   : res.status == 404 ? "no such page"
                                       : "bad request");
        });
    }

    // A file the simulation is still writing: what it holds now, for a
    // table only up to its last whole line.
    void Download(httplib::Response& res, const std::string& name, const std::string& shown, const char* type,
                  bool wholeLines) {
        long size = name.empty() ? -1 : FileSize(name);
        if (size < 0) {
            Refuse(res, 404, shown + " is not there (yet)");
            return;
        }
        if (wholeLines) {
            // Back to the last line end; reads the tail only.
            long from = std::max(0L, size - 65536);
            std::string tail = ReadRange(name, from, size);
            std::size_t last = tail.rfind('\n');
            size = last == std::string::npos ? from : from + static_cast<long>(last) + 1;
        }
        res.set_header("Content-Disposition", "attachment; filename=\"" + shown + "\"");
        res.set_content_provider(static_cast<std::size_t>(size), type,
                                 [name](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::string chunk =
                                         ReadRange(name, static_cast<long>(offset),
                                                   static_cast<long>(offset + std::min<std::size_t>(length, 1 << 20)));
                                     if (chunk.empty()) return false;
                                     return sink.write(chunk.data(), chunk.size());
                                 });
    }

    void Stream(const httplib::Request& req, httplib::Response& res) {
        std::vector<std::size_t> columns;
        Json numbers = Json::array();
        std::string list = req.get_param_value("channels");
        std::size_t start = 0;
        while (!list.empty() && start <= list.size()) {
            std::size_t comma = list.find(',', start);
            std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            char* end = nullptr;
            unsigned long channel = std::strtoul(item.c_str(), &end, 10);
            int column = item.empty() || *end != '\0' || channel > 4095 ? -1 : ColumnOf(static_cast<unsigned>(channel));
            if (column < 0) {
                Refuse(res, 404, "no channel '" + item + "' in this run's table");
                return;
            }
            if (columns.size() >= kMaxStreamChannels) {
                Refuse(res, 400, "at most " + std::to_string(kMaxStreamChannels) + " channels in one stream");
                return;
            }
            columns.push_back(static_cast<std::size_t>(column));
            numbers.push_back(channel);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        double rate = 25.0;
        if (req.has_param("rate")) {
            rate = std::atof(req.get_param_value("rate").c_str());
            if (!(rate >= 1.0 && rate <= 60.0)) {
                Refuse(res, 400, "rate must lie between 1 and 60 pushes a second");
                return;
            }
        }
        if (streams.fetch_add(1) >= kMaxStreams) {
            streams.fetch_sub(1);
            Refuse(res, 503, "too many live clients (at most " + std::to_string(kMaxStreams) + ")");
            return;
        }
        struct StreamState {
            std::uint64_t next;
            bool first = true;
        };
        std::shared_ptr<StreamState> state = std::make_shared<StreamState>();
        // The newest row first, then what follows it.
        state->next = ring.Rows() == 0 ? 0 : ring.Rows() - 1;
        const auto period = std::chrono::duration<double>(1.0 / rate);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, state, columns, numbers, period](std::size_t, httplib::DataSink& sink) {
                if (!state->first) std::this_thread::sleep_for(period);
                state->first = false;
                if (stopping.load()) {
                    sink.done();
                    return true;
                }
                std::vector<std::vector<double>> rows;
                std::uint64_t lost = 0;
                state->next = ring.Copy(state->next, columns, kMaxRowsPerPush, &rows, &lost);
                Json message = Figures();
                message["channels"] = numbers;
                message["rows"] = rows;
                message["lost"] = lost;
                std::string event = "data: " + message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
                return sink.write(event.data(), event.size());
            },
            [this](bool) { streams.fetch_sub(1); });
    }

    void Write(const httplib::Request& req, httplib::Response& res) {
        if (!ChangeAccepted(req, res)) return;
        Json body;
        if (!ParseBody(req, res, &body)) return;
        if (!body.contains("channel") || !body["channel"].is_number_unsigned() || !body.contains("value")) {
            Refuse(res, 400, "expected {\"channel\": NUMBER, \"value\": VALUE}");
            return;
        }
        const std::uint64_t channel = body["channel"].get<std::uint64_t>();
        const int column = channel > 4095 ? -1 : ColumnOf(static_cast<unsigned>(channel));
        if (column < 0) {
            Refuse(res, 404, "no channel " + std::to_string(channel) + " in this run's table");
            return;
        }
        const LiveChannel& target = setup.channels[static_cast<std::size_t>(column)];
        if (!target.writable) {
            Refuse(res, 403,
                   "channel " + std::to_string(channel) + " (" + target.name + ") is an " + target.kind +
                       ": the host does not write it");
            return;
        }
        double value = 0.0;
        std::string reason;
        if (!ValueForType(body["value"], target.type, &value, &reason)) {
            Refuse(res, 400, reason);
            return;
        }
        const long logBefore = std::max(0L, FileSize(setup.logFile));
        LiveWriteOutcome outcome;
        if (!Apply(static_cast<std::size_t>(column), value, &outcome, res)) return;
        Json reply{{"channel", channel}, {"name", target.name}, {"value", value}, {"readBack", outcome.readBack}};
        const std::string refusal = Judge(static_cast<unsigned>(channel), target.name, logBefore, outcome);
        reply["refused"] = !refusal.empty();
        if (!refusal.empty()) reply["reason"] = refusal;
        Reply(res, refusal.empty() ? 200 : 409, reply);
    }

    // Hands the loop a write and waits for the cycle that made it.
    bool Apply(std::size_t column, double value, LiveWriteOutcome* outcome, httplib::Response& res) {
        LiveWrite write;
        write.id = nextWriteId.fetch_add(1);
        write.column = column;
        write.channel = setup.channels[column].number;
        write.value = value;
        if (!writes.Add(write)) {
            Refuse(res, 503, "too many writes waiting for the next cycle");
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kWriteWait;
        while (!writes.Outcome(write.id, outcome) || !outcome->done) {
            if (std::chrono::steady_clock::now() > deadline || stopping.load() || figures.ended.load()) {
                writes.Forget(write.id);
                Refuse(res, 504, "the host loop did not take the write in time");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        writes.Forget(write.id);
        return true;
    }

    // The driver's answer to a write: the refusal it logged, or empty when
    // it took the value. It says why once per variable, so a write that did
    // not stick and brought no new line is refused for the reason it gave
    // before; one that did not stick and was never refused was taken, and
    // the model moved on (a state while running).
    std::string Judge(unsigned channel, const std::string& name, long logBefore, const LiveWriteOutcome& outcome) {
        std::string refusal;
        for (const std::string& line : LinesSince(setup.logFile, logBefore)) {
            if (RefusesWriteOf(line, name) || RefusesEveryWrite(line)) refusal = line;
        }
        std::lock_guard<std::mutex> lock(refusalsMutex);
        if (!refusal.empty()) {
            refusals[channel] = refusal;
            return refusal;
        }
        if (!outcome.readsOtherwise) return std::string();
        std::string why;
        if (watch.Condition(figures.time.load(), &why) == "ended") return why;
        std::map<unsigned, std::string>::const_iterator earlier = refusals.find(channel);
        if (earlier != refusals.end()) return earlier->second;
        // Refused before this page asked, by a --write or another client.
        for (const std::string& line : LinesSince(setup.logFile, 0)) {
            if (RefusesWriteOf(line, name)) refusal = line;
        }
        if (!refusal.empty()) refusals[channel] = refusal;
        return refusal;
    }

    // The snapshot list, and save, restore and delete by number.
    void Snapshots(httplib::Response& res) {
        Json list = Json::array();
        for (const SnapshotInfo& info : ListSnapshots(".")) {
            list.push_back({{"number", info.number},
                            {"modelTime", std::isnan(info.modelTime) ? Json(nullptr) : Json(info.modelTime)},
                            {"savedAt", static_cast<long long>(info.savedAt)},
                            {"bytes", info.bytes},
                            {"name", info.name}});
        }
        Reply(res, 200,
              Json{{"snapshots", list},
                   {"save", ColumnNamed("_training.save") >= 0},
                   {"restore", ColumnNamed("_training.restore") >= 0}});
    }

    void Snapshot(const httplib::Request& req, httplib::Response& res) {
        if (!ChangeAccepted(req, res)) return;
        Json body;
        if (!ParseBody(req, res, &body)) return;
        const std::string action =
            body.contains("action") && body["action"].is_string() ? body["action"].get<std::string>() : "";
        const Json& given = body.contains("number") ? body["number"] : Json();
        if (!given.is_number_unsigned() || given.get<std::uint64_t>() < 1 || given.get<std::uint64_t>() > 999999) {
            Refuse(res, 400, "expected a snapshot number from 1 to 999999");
            return;
        }
        const std::uint32_t number = static_cast<std::uint32_t>(given.get<std::uint64_t>());
        const std::string shown = "snapshot " + std::to_string(number);
        std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
        std::string error;
        if (!NameAllowed(name, &error)) {
            Refuse(res, 400, error);
            return;
        }
        if (action == "delete") {
            if (!DeleteSnapshot(".", number, &error)) {
                Refuse(res, 404, error);
                return;
            }
            Reply(res, 200, Json{{"ok", true}, {"message", shown + " deleted"}});
            return;
        }
        if (action != "save" && action != "restore" && action != "start") {
            Refuse(res, 400, "unknown action; expected save, restore, start or delete");
            return;
        }
        const std::string control = action == "save" ? "_training.save" : "_training.restore";
        const int column = ColumnNamed(control);
        if (column < 0) {
            Refuse(res, 404,
                   "this run's table has no channel " + control + ": the model offers no " +
                       (action == "save" ? "save" : "restore"));
            return;
        }
        const long logBefore = std::max(0L, FileSize(setup.logFile));
        LiveWriteOutcome outcome;
        // The library takes a change of the number as the request; 0 after
        // it lets the same number be asked for again.
        if (!Apply(static_cast<std::size_t>(column), number, &outcome, res)) return;
        if (!Apply(static_cast<std::size_t>(column), 0, &outcome, res)) return;
        std::string said;
        const std::string file = "snapshot-" + std::to_string(number) + ".mgsnap";
        // A save is written off the cycle and logged once it is: its line
        // comes a few cycles later.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            for (const std::string& line : LinesSince(setup.logFile, logBefore)) {
                if (line.find(shown + " ") != std::string::npos || line.find(file) != std::string::npos) said = line;
            }
            if (!said.empty() || action != "save") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < giveUp);
        const bool ok = said.find(action == "save" ? " saved to " : " restored from ") != std::string::npos;
        Json reply{{"ok", ok}, {"line", said}};
        if (said.empty()) {
            reply["message"] = shown + ": the library logged no answer";
        } else if (!ok) {
            reply["message"] = said.substr(said.find(": ") == std::string::npos ? 0 : said.find(": ") + 2);
        } else if (action == "save") {
            SnapshotInfo info;
            FindSnapshot(".", number, &info);
            if (!NameSnapshot(".", number, name, &error)) reply["nameError"] = error;
            reply["message"] =
                shown + (name.empty() ? "" : " (" + name + ")") + " saved at t=" + TimeText(info.modelTime);
        } else {
            SnapshotInfo info;
            FindSnapshot(".", number, &info);
            reply["message"] = action == "start"
                                   ? "the session starts again from " + shown + " at t=" + TimeText(info.modelTime)
                                   : said.substr(said.find(": ") + 2);
        }
        Reply(res, ok ? 200 : 409, reply);
    }

    void Control(const httplib::Request& req, httplib::Response& res) {
        if (!ChangeAccepted(req, res)) return;
        Json body;
        if (!ParseBody(req, res, &body)) return;
        const std::string action =
            body.contains("action") && body["action"].is_string() ? body["action"].get<std::string>() : "";
        if (action == "pause") {
            controls.paused = true;
        } else if (action == "go") {
            controls.paused = false;
        } else if (action == "step") {
            if (controls.singleSteps.load() < 100) controls.singleSteps.fetch_add(1);
        } else if (action == "stop") {
            controls.stop = true;
        } else if (action == "speed") {
            const Json& speed = body.contains("speed") ? body["speed"] : Json();
            if (speed.is_string() && speed.get<std::string>() == "max") {
                controls.speed = 0.0;
            } else if (speed.is_number() && speed.get<double>() >= 0.01 && speed.get<double>() <= 1000.0) {
                controls.speed = speed.get<double>();
            } else {
                Refuse(res, 400, "speed must be a number from 0.01 to 1000 or \"max\"");
                return;
            }
        } else {
            Refuse(res, 400, "unknown action; expected pause, go, step, stop or speed");
            return;
        }
        Reply(res, 200, Figures());
    }
};

LiveServer::LiveServer(const LiveServerSetup& setup, const ValueRing& ring, LiveWrites& writes, LiveControls& controls,
                       const LiveFigures& figures)
    : impl_(new Impl(setup, ring, writes, controls, figures)) {}

LiveServer::~LiveServer() { Stop(); }

bool LiveServer::Start(std::string* error) {
    Impl& impl = *impl_;
    impl.server.set_payload_max_length(kMaxBody);
    impl.Routes();
    if (!impl.server.Open(impl.setup.address, impl.setup.port, error)) return false;
    impl.port = static_cast<int>(impl.server.Port());
    impl.server.Start();
    impl.started = true;
    return true;
}

unsigned LiveServer::Port() const { return static_cast<unsigned>(impl_->port); }

void LiveServer::Stop() {
    if (!impl_->started) return;
    impl_->started = false;
    impl_->stopping = true;
    impl_->server.Close();
}

bool MakeToken(std::string* token) {
    unsigned char bytes[16];
#if defined(_WIN32)
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
#else
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = read(fd, bytes, sizeof bytes);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof bytes)) return false;
#endif
    *token = Hex(bytes, sizeof bytes);
    return true;
}

}  // namespace gatehost
