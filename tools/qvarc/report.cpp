// SPDX-License-Identifier: MIT
#include "tools/qvarc/report.h"

#include <cstdio>

#include "tools/qvarc/names.h"

namespace qvarc {

bool CheckJsonMode(const ParsedArgs& parsed, const std::string& command, JsonMode& mode) {
    mode = JsonMode::None;
    if (parsed.Has("json") && parsed.Has("json-lines")) {
        UsageError(command, "--json and --json-lines exclude each other");
        return false;
    }
    if (parsed.Has("json")) mode = JsonMode::Document;
    if (parsed.Has("json-lines")) mode = JsonMode::Lines;
    return true;
}

JsonObject& JsonObject::Raw(const char* key, const std::string& json) {
    if (!text_.empty()) text_ += ", ";
    text_ += '"';
    text_ += key;
    text_ += "\": ";
    text_ += json;
    return *this;
}

JsonObject& JsonObject::Text(const char* key, std::string_view utf8) {
    return Raw(key, JsonName(utf8));
}

JsonObject& JsonObject::Number(const char* key, int64_t value) {
    return Raw(key, std::to_string(value));
}

JsonObject& JsonObject::Unsigned(const char* key, uint64_t value) {
    return Raw(key, std::to_string(value));
}

JsonObject& JsonObject::Bool(const char* key, bool value) {
    return Raw(key, value ? "true" : "false");
}

JsonObject& JsonObject::Null(const char* key) {
    return Raw(key, "null");
}

std::string JsonArray(const std::vector<std::string>& values, bool lines) {
    if (values.empty()) return "[]";
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        out += i == 0 ? (lines ? "\n  " : "") : (lines ? ",\n  " : ", ");
        out += values[i];
    }
    return out + (lines ? "\n]" : "]");
}

std::string JsonError(const std::string& path, const std::string& message) {
    std::string text = message;
    const std::string prefix = path + ": ";
    if (text.compare(0, prefix.size(), prefix) == 0) text = text.substr(prefix.size());
    if (text.empty()) text = "cannot be read";
    return JsonObject().Text("file", path).Text("error", text).Str();
}

namespace {

thread_local std::string lastError;

// The same document without its line breaks: they all lie between tokens (a JSON string holds
// none unescaped), so the object stays the same.
std::string OneLine(const std::string& json) {
    std::string out;
    for (size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\n') {
            out += json[i];
            continue;
        }
        while (i + 1 < json.size() && json[i + 1] == ' ') ++i;
    }
    return out;
}

}  // namespace

void NoteErrorMessage(const std::string& message) {
    lastError = message;
}

std::string LastErrorMessage() {
    return lastError;
}

void ForgetLastError() {
    lastError.clear();
}

void PrintJsonReports(const std::vector<std::string>& objects, JsonMode mode) {
    if (mode == JsonMode::Lines) {
        for (const std::string& o : objects) std::printf("%s\n", OneLine(o).c_str());
    } else if (objects.size() == 1) {
        std::printf("%s\n", objects.front().c_str());
    } else {
        std::printf("[");
        for (size_t i = 0; i < objects.size(); ++i)
            std::printf("%s%s", i == 0 ? "\n" : ",\n", objects[i].c_str());
        std::printf("\n]\n");
    }
    std::fflush(stdout);
}

int ForEachFile(const ParsedArgs& parsed, const std::string& command, JsonMode mode, bool headings,
                const std::function<int(const std::string& path, std::string& json)>& one) {
    if (parsed.positional.empty()) return UsageError(command, command + " needs a FILE");
    size_t stdinUses = 0;
    for (const std::string& p : parsed.positional) stdinUses += p == "-" ? 1 : 0;
    if (stdinUses > 1) return UsageError(command, "standard input can be read only once");
    int status = ExitOk;
    const bool several = parsed.positional.size() > 1;
    if (mode == JsonMode::Document && several) std::printf("[");
    for (size_t i = 0; i < parsed.positional.size(); ++i) {
        const std::string& path = parsed.positional[i];
        if (mode == JsonMode::None && several && headings)
            std::printf("%s%s:\n", i == 0 ? "" : "\n", DisplayName(path).c_str());
        std::fflush(stdout);
        std::string json;
        ForgetLastError();
        const int s = one(path, json);
        status = Worse(status, s);
        if (mode == JsonMode::None) continue;
        if (json.empty()) json = JsonError(path, LastErrorMessage());
        // Each object goes out as soon as it is known, so that a long sweep shows its progress.
        if (mode == JsonMode::Lines) {
            PrintJsonReports({json}, mode);
        } else if (several) {
            std::printf("%s%s", i == 0 ? "\n" : ",\n", json.c_str());
        } else {
            std::printf("%s\n", json.c_str());
        }
        std::fflush(stdout);
    }
    if (mode == JsonMode::Document && several) std::printf("\n]\n");
    return status;
}

}  // namespace qvarc
