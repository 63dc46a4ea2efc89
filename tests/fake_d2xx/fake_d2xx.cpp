// A stand-in for FTDI's D2XX library in tests: the five calls the program binds, recording each
// call and answering with scripted statuses, plus a few fake_d2xx_* calls that script it.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The caller allocates an array of these and FT_GetDeviceInfoList fills it in place, so field
// order and sizes must match the caller's own record.
struct Node {
    uint32_t Flags;
    uint32_t Type;
    uint32_t ID;
    uint32_t LocId;
    char SerialNumber[16];
    char Description[64];
    void* ftHandle;
};

constexpr int MAX_DEVICES = 8;
// Only the addresses matter: &g_handles[i] is the handle of device i, and the ints are never read.
int g_handles[MAX_DEVICES];
std::vector<std::string> g_serials;
// Scripted status by function name; a function without an entry answers 0, success.
std::map<std::string, uint32_t> g_status;
int g_extra_reported = 0;  // FT_GetDeviceInfoList claims this many more records than it was given room for
std::string g_calls;

uint32_t status_of(const char* function) {
    const auto it = g_status.find(function);
    return it == g_status.end() ? 0 : it->second;
}

// Compares addresses only, so a null or foreign pointer is never dereferenced and gives -1.
int handle_index(void* handle) {
    for (int i = 0; i < MAX_DEVICES; ++i)
        if (handle == &g_handles[i]) return i;
    return -1;
}

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends one newline-terminated line to g_calls; text past 127 characters is cut.
void record(const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_calls += line;
    g_calls += '\n';
}

}  // namespace

FAKE_EXPORT void fake_d2xx_reset() {
    g_serials.clear();
    g_status.clear();
    g_extra_reported = 0;
    g_calls.clear();
}

// Serial numbers of the attached devices, comma separated ("" for none).
FAKE_EXPORT void fake_d2xx_set_devices(const char* serials) {
    g_serials.clear();
    std::string all(serials);
    size_t start = 0;
    // An empty string gives no devices, but an empty field counts as one: "A," yields "A" and "".
    // Entries past MAX_DEVICES are dropped, so each device has a handle slot.
    while (!all.empty() && start <= all.size() && g_serials.size() < MAX_DEVICES) {
        const size_t comma = all.find(',', start);
        g_serials.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

FAKE_EXPORT void fake_d2xx_set_status(const char* function, uint32_t status) { g_status[function] = status; }
FAKE_EXPORT void fake_d2xx_set_extra_reported(int extra) { g_extra_reported = extra; }
// The pointer goes stale at the next recorded call or reset, so the caller copies the text first.
FAKE_EXPORT const char* fake_d2xx_calls() { return g_calls.c_str(); }

FAKE_EXPORT uint32_t FT_CreateDeviceInfoList(uint32_t* count) {
    record("FT_CreateDeviceInfoList");
    const uint32_t status = status_of("FT_CreateDeviceInfoList");
    *count = status == 0 ? uint32_t(g_serials.size()) : 0;
    return status;
}

// On entry *count is the room in list, on return the number reported. With three devices, room for
// two and one extra, two records are written and *count becomes 3. A scripted failure leaves both
// untouched.
FAKE_EXPORT uint32_t FT_GetDeviceInfoList(Node* list, uint32_t* count) {
    record("FT_GetDeviceInfoList(%u)", *count);
    const uint32_t status = status_of("FT_GetDeviceInfoList");
    if (status != 0) return status;
    uint32_t written = 0;
    for (; written < *count && written < g_serials.size(); ++written) {
        Node& node = list[written];
        std::memset(&node, 0, sizeof node);
        node.ID = 0x04036015;
        // snprintf cuts a serial to 15 characters and always terminates it.
        std::snprintf(node.SerialNumber, sizeof node.SerialNumber, "%s", g_serials[written].c_str());
        std::snprintf(node.Description, sizeof node.Description, "FT230X Basic UART");
    }
    *count = written + uint32_t(g_extra_reported);
    return 0;
}

FAKE_EXPORT uint32_t FT_Open(int index, void** handle) {
    record("FT_Open(%d)", index);
    // The scripted status wins over the index check, and on either failure *handle is not written.
    const uint32_t status = status_of("FT_Open");
    if (status != 0) return status;
    if (index < 0 || index >= int(g_serials.size())) return 2;  // FT_DEVICE_NOT_FOUND
    *handle = &g_handles[index];
    return 0;
}

FAKE_EXPORT uint32_t FT_SetBitMode(void* handle, uint8_t mask, uint8_t mode) {
    record("FT_SetBitMode(%d, 0x%02X, 0x%02X)", handle_index(handle), mask, mode);
    // Here the handle is checked first, so a scripted status shows only for a known handle; the
    // call is recorded either way, with -1 for an unknown one.
    if (handle_index(handle) < 0) return 1;  // FT_INVALID_HANDLE
    return status_of("FT_SetBitMode");
}

// No open state is kept: closing the same handle twice gets the same answer twice, and the
// recorded calls show how often it happened.
FAKE_EXPORT uint32_t FT_Close(void* handle) {
    record("FT_Close(%d)", handle_index(handle));
    if (handle_index(handle) < 0) return 1;
    return status_of("FT_Close");
}
