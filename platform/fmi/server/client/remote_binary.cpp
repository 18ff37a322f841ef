// The client side of the FMU server's protocol; see remote_binary.h.
#include "remote_binary.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace fmumodel {
namespace {

using fmuserver::BlockHeader;
using fmuserver::LoadWord;
using fmuserver::Op;
using fmuserver::Operation;
using fmuserver::Outcome;
using fmuserver::StoreWord;

// The client sleeps in slices so that a server that died is noticed soon
// (a futex does not wake on the other side's death; on Windows the wait
// includes the process, and the slice only bounds the timeout's check).
constexpr int kClientSleepSliceMs = 5;
// How long Stop lets the server free its instance before ending it.
constexpr double kStopSeconds = 2.0;

// How a reply too late names the limit that ran out.
const char kCallLimit[] = "the limit of a call (ServerTimeout)";
const char kStartLimit[] = "the limit of loading and instantiating (ServerStartTimeout)";
const char kStopLimit[] = "the limit of freeing the instance and ending";

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

}  // namespace

bool RemoteBinary::Start(const Settings& settings, std::string* error) {
    Stop();
    fault_.clear();
    settings_ = settings;
    if (settings.operations == 0 || settings.operations > fmuserver::kMaxOperations ||
        settings.dataBytes > fmuserver::kMaxDataBytes) {
        *error = "the model needs a larger exchange than the FMU server allows";
        return false;
    }
    const fmuserver::BlockLayout layout = fmuserver::LayoutFor(settings.operations, settings.dataBytes);
    if (!block_.Create(layout.size, error)) return false;
    header_ = block_.Header();
    header_->magic = fmuserver::kMagic;
    header_->version = fmuserver::kProtocolVersion;
    header_->headerSize = sizeof(BlockHeader);
    header_->operationCapacity = settings.operations;
    header_->blockSize = layout.size;
    header_->dataOffset = static_cast<uint32_t>(layout.dataOffset);
    header_->dataCapacity = settings.dataBytes;
    header_->logOffset = static_cast<uint32_t>(layout.logOffset);
    header_->logCapacity = fmuserver::kLogBytes;
    operations_ = reinterpret_cast<Operation*>(block_.Bytes() + layout.operationsOffset);
    sharedOutcomes_ = reinterpret_cast<const Outcome*>(block_.Bytes() + layout.outcomesOffset);
    data_ = block_.Bytes() + layout.dataOffset;
    logArea_ = block_.Bytes() + layout.logOffset;
    capacity_ = settings.operations;
    dataCapacity_ = settings.dataBytes;
    sent_.assign(capacity_, Operation{});
    outcomes_.assign(capacity_, Outcome{});
    sequence_ = 0;

    std::string why;
    if (!process_.Start(settings.program, block_.ChildArguments(), block_.InheritedHandles(), &why)) {
        *error = "cannot start the FMU server " + settings.program + ": " + why;
        block_.Close();
        return false;
    }
    running_ = true;
    // The first, empty exchange proves the server runs and speaks our
    // version; a process's start (under Wine, a 64-bit one beside a 32-bit
    // host) is part of starting.
    Begin();
    const Result first = StartExchange();
    const uint32_t theirs = LoadWord(&header_->serverVersion);
    if ((first == Result::Done || theirs != 0) && theirs != fmuserver::kProtocolVersion) {
        *error = "the FMU server " + settings.program + " speaks protocol version " + std::to_string(theirs) +
                 ", this model library version " + std::to_string(fmuserver::kProtocolVersion) +
                 ": the two must come from the same build";
        Stop();
        return false;
    }
    if (first != Result::Done) {
        *error = "the FMU server " + settings.program + " did not start: " + fault_;
        Stop();
        return false;
    }
    return true;
}

bool RemoteBinary::Stop() {
    bool clean = true;
    if (running_) {
        // Bounded: an instance that never frees itself is ended with its server.
        Begin();
        Operation quit = {};
        quit.code = static_cast<uint32_t>(Op::Quit);
        Add(quit);
        clean = ExchangeWithin(std::min(settings_.timeoutSeconds, kStopSeconds), kStopLimit) != Result::Fault;
        if (clean) process_.WaitForEnd(static_cast<int>(kStopSeconds * 1000));
    }
    process_.Kill();
    block_.Close();
    running_ = false;
    header_ = nullptr;
    operations_ = nullptr;
    sharedOutcomes_ = nullptr;
    data_ = nullptr;
    logArea_ = nullptr;
    return clean;
}

void RemoteBinary::Begin() {
    count_ = 0;
    dataUsed_ = 0;
    dataTop_ = dataCapacity_ & ~uint32_t{7};
    done_ = 0;
    serverError_ = fmuserver::kServerOk;
    serverMessage_.clear();
}

bool RemoteBinary::Add(const Operation& operation) {
    if (count_ == capacity_) return false;
    sent_[count_++] = operation;
    return true;
}

bool RemoteBinary::Reserve(uint32_t size, uint32_t* offset) {
    const uint64_t rounded = fmuserver::Align8(size);
    if (rounded > DataFree()) return false;
    dataTop_ -= static_cast<uint32_t>(rounded);
    *offset = dataTop_;
    return true;
}

bool RemoteBinary::Place(const void* bytes, uint32_t size, uint32_t* offset) {
    const uint64_t rounded = fmuserver::Align8(size);
    if (rounded > DataFree()) return false;
    *offset = dataUsed_;
    dataUsed_ += static_cast<uint32_t>(rounded);
    if (size != 0) fmuserver::WriteChanged(data_ + *offset, bytes, size);
    return true;
}

RemoteBinary::Result RemoteBinary::Failure(const std::string& why) {
    if (fault_.empty()) fault_ = why;
    process_.Kill();
    running_ = false;
    return Result::Fault;
}

RemoteBinary::Result RemoteBinary::Exchange() { return ExchangeWithin(settings_.timeoutSeconds, kCallLimit); }

RemoteBinary::Result RemoteBinary::StartExchange() {
    return ExchangeWithin(settings_.startTimeoutSeconds, kStartLimit);
}

RemoteBinary::Result RemoteBinary::ExchangeWithin(double seconds, const char* limit) {
    if (!running_) {
        if (fault_.empty()) fault_ = "the FMU server is not running";
        return Result::Fault;
    }
    fmuserver::WriteChanged(operations_, sent_.data(), count_ * sizeof(Operation));
    if (header_->operationCount != count_) header_->operationCount = count_;
    if (header_->dataUsed != dataUsed_) header_->dataUsed = dataUsed_;
    if (header_->dataOutFrom != dataTop_) header_->dataOutFrom = dataTop_;
    const uint32_t previous = sequence_;
    ++sequence_;
    StoreWord(&header_->requestSequence, sequence_);
    block_.WakeServer();

    uint32_t* reply = &header_->replySequence;
    if (!fmuserver::SpinFor(reply, previous)) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(seconds));
        while (LoadWord(reply) == previous) {
            block_.SleepClient(previous, kClientSleepSliceMs, process_.WaitHandle());
            if (LoadWord(reply) != previous) break;
            if (!process_.Running())
                return Failure("the FMU server (process " + std::to_string(process_.Id()) + ") " +
                               process_.EndDescription());
            if (Clock::now() >= deadline)
                return Failure("the FMU server (process " + std::to_string(process_.Id()) +
                               ") did not answer within " + Seconds(seconds) + ", " + limit + ", and was ended");
        }
    }
    fmuserver::Prefetch(sharedOutcomes_, count_ * sizeof(Outcome));
    fmuserver::Prefetch(data_ + dataTop_, dataCapacity_ - dataTop_);
    const uint32_t answered = LoadWord(reply);
    if (answered != sequence_)
        return Failure("the FMU server's reply is malformed: it answers request " + std::to_string(answered) +
                       ", not " + std::to_string(sequence_) + "; it was ended");
    if (!CheckReply()) return Result::Fault;
    if (serverError_ != fmuserver::kServerOk) return Result::Stopped;
    for (uint32_t i = 0; i < done_; ++i) {
        if (outcomes_[i].status > 1) return Result::Stopped;
    }
    return Result::Done;
}

bool RemoteBinary::CheckReply() {
    // Each field read once: the server may change the block at any moment.
    const uint32_t done = LoadWord(&header_->operationsDone);
    const uint32_t serverError = LoadWord(&header_->serverError);
    const uint32_t logSize = LoadWord(&header_->logSize);
    auto malformed = [this](const std::string& what) {
        Failure("the FMU server's reply is malformed: " + what + "; it was ended");
        return false;
    };
    if (done > count_)
        return malformed("it reports " + std::to_string(done) + " operations done of " + std::to_string(count_));
    if (serverError > fmuserver::kServerNoInstance)
        return malformed("it gives the unknown refusal " + std::to_string(serverError));
    if (logSize > fmuserver::kLogBytes || logSize % 8 != 0)
        return malformed("its log is " + std::to_string(logSize) + " bytes, the log area " +
                         std::to_string(fmuserver::kLogBytes));
    std::memcpy(outcomes_.data(), sharedOutcomes_, done * sizeof(Outcome));
    for (uint32_t i = 0; i < done; ++i) {
        const Outcome& outcome = outcomes_[i];
        if (outcome.status < 0 || outcome.status > fmuserver::kStatusPending)
            return malformed("operation " + std::to_string(i + 1) + " has the unknown status " +
                             std::to_string(outcome.status));
        if ((outcome.flags & ~fmuserver::kAllFlags) != 0)
            return malformed("operation " + std::to_string(i + 1) + " has unknown flags");
        if (outcome.status > 1 && i + 1 < done)
            return malformed("it went on after operation " + std::to_string(i + 1) + " failed");
    }
    const bool stoppedEarly = done < count_;
    const bool lastFailed = done > 0 && outcomes_[done - 1].status > 1;
    const bool quit = done > 0 && sent_[done - 1].code == static_cast<uint32_t>(Op::Quit);
    if (stoppedEarly && serverError == fmuserver::kServerOk && !lastFailed && !quit)
        return malformed("it stopped after " + std::to_string(done) + " of " + std::to_string(count_) +
                         " operations without a failure");
    if (!DeliverLog(logSize)) return false;
    done_ = done;
    serverError_ = serverError;
    if (serverError != fmuserver::kServerOk && serverMessage_.empty())
        serverMessage_ = "the FMU server refused the request";
    return true;
}

bool RemoteBinary::DeliverLog(uint32_t size) {
    if (size == 0) return true;
    logCopy_.assign(logArea_, logArea_ + size);
    for (uint32_t at = 0; at < size;) {
        fmuserver::LogRecord record;
        std::memcpy(&record, logCopy_.data() + at, sizeof record);
        if (record.size < sizeof record + 3 || record.size % 8 != 0 || record.size > size - at || record.status < 0 ||
            record.status > fmuserver::kStatusPending || record.origin > fmuserver::kLogFromServer) {
            Failure("the FMU server's reply is malformed: a log record of " + std::to_string(record.size) +
                    " bytes at " + std::to_string(at) + " of " + std::to_string(size) + "; it was ended");
            return false;
        }
        const char* texts[3];
        const char* cursor = reinterpret_cast<const char*>(logCopy_.data() + at + sizeof record);
        const char* end = reinterpret_cast<const char*>(logCopy_.data() + at + record.size);
        for (const char*& text : texts) {
            const void* nul =
                cursor < end ? std::memchr(cursor, '\0', static_cast<std::size_t>(end - cursor)) : nullptr;
            if (nul == nullptr) {
                Failure("the FMU server's reply is malformed: a log record's texts are not ended; it was ended");
                return false;
            }
            text = cursor;
            cursor = static_cast<const char*>(nul) + 1;
        }
        if (record.origin == fmuserver::kLogFromServer)
            serverMessage_ = texts[2];
        else if (log_)
            log_(record.status, texts[0], texts[1], texts[2]);
        at += record.size;
    }
    const uint32_t dropped = LoadWord(&header_->logDropped);
    if (dropped != 0 && log_) {
        const std::string line = std::to_string(dropped) + " further messages of the FMU did not fit the reply";
        log_(1, "", "fmuserver", line.c_str());
    }
    return true;
}

}  // namespace fmumodel
