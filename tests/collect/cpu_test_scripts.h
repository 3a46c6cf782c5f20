#pragma once

// The scripts the CPU readers must run, written independently of the sources as ordinary string
// literals with backslash escapes, so a test keyed by them proves the exact bytes a reader runs.

#include <unistd.h>

#include <string>

namespace kolv::testing::cpu {

// An agent that runs as root (as the tests usually do) calls dmidecode itself, else through sudo.
inline bool agentIsRoot() {
  return ::geteuid() == 0;
}
inline std::string withRights(const std::string& viaSudo, const std::string& asRoot) {
  return agentIsRoot() ? asRoot : viaSudo;
}

inline const std::string kHiveOS =
    "\nif [ -f /etc/hive-release ]; then echo yes; \nelif grep -qi hive /etc/os-release "
    "2>/dev/null; then echo yes; \nelse echo no; fi";

inline const std::string kLscpu =
    "LC_ALL=C lscpu | awk -F: '/Model name/ {gsub(/^[ \\t]+/,\"\",$2); print $2; exit}'";
inline const std::string kCpuinfo =
    "cat /proc/cpuinfo | grep -m1 'model name' | cut -d: -f2 | xargs echo -n";
inline const std::string kDmiProcessor = withRights(
    "timeout 1.5 sudo -n dmidecode -t processor 2>/dev/null | awk -F: '/Version:/ {gsub(/^[ "
    "\\t]+/,\"\",$2); print $2; exit}' || timeout 1.5 dmidecode -t processor 2>/dev/null | awk -F: "
    "'/Version:/ {gsub(/^[ \\t]+/,\"\",$2); print $2; exit}'",
    "timeout 1.5 dmidecode -t processor 2>/dev/null | awk -F: '/Version:/ {gsub(/^[ "
    "\\t]+/,\"\",$2); print $2; exit}' || timeout 1.5 dmidecode -t processor 2>/dev/null | awk -F: "
    "'/Version:/ {gsub(/^[ \\t]+/,\"\",$2); print $2; exit}'");
inline const std::string kDmi4 = withRights(
    "timeout 1.5 sudo -n dmidecode -t 4 2>/dev/null | awk -F: '/Version:/ {gsub(/^[ "
    "\\t]+/,\"\",$2); print $2; exit}' || timeout 1.5 dmidecode -t 4 2>/dev/null | awk -F: "
    "'/Version:/ {gsub(/^[ \\t]+/,\"\",$2); print $2; exit}'",
    "timeout 1.5 dmidecode -t 4 2>/dev/null | awk -F: '/Version:/ {gsub(/^[ "
    "\\t]+/,\"\",$2); print $2; exit}' || timeout 1.5 dmidecode -t 4 2>/dev/null | awk -F: "
    "'/Version:/ {gsub(/^[ \\t]+/,\"\",$2); print $2; exit}'");

inline const std::string kHiveTop =
    "top -bn1 | grep 'Cpu(s)' | sed 's/.*, *\\([0-9.]*\\)%* id.*/\\1/' | awk '{print 100 - $1}'";
inline const std::string kProcStat = "cat /proc/stat | grep '^cpu '";

inline const std::string kHiveSensors =
    "\nval=$(sensors 2>/dev/null | grep -m1 \"Tctl:\" | grep -Eo "
    "\"[0-9]+\\\\.[0-9]+|[0-9]+\");\nif [ -z \"$val\" ]; then val=$(sensors 2>/dev/null | grep -m1 "
    "\"Package id 0\" | awk '{print $4}' | tr -d '+°C'); fi;\necho -n \"$val\"";
// Each step prints only the first figure after the label's colon.
inline const std::string kSensors =
    "\nval=$(LC_ALL=C sensors 2>/dev/null | grep -m1 -E \"Tctl:|Tdie:\" | "
    "sed -nE 's/^[^:]*:[[:space:]]*\\+?(-?[0-9]+(\\.[0-9]+)?).*/\\1/p');"
    "\nif [ -z \"$val\" ]; then val=$(LC_ALL=C sensors 2>/dev/null | grep -m1 \"Package id 0\" | "
    "sed -nE 's/^[^:]*:[[:space:]]*\\+?(-?[0-9]+(\\.[0-9]+)?).*/\\1/p'); fi;"
    "\nif [ -z \"$val\" ]; then val=$(LC_ALL=C sensors 2>/dev/null | grep -m1 -i \"CPU Temp\" | "
    "sed -nE 's/^[^:]*:[[:space:]]*\\+?(-?[0-9]+(\\.[0-9]+)?).*/\\1/p'); fi;"
    "\necho -n \"$val\"";

inline const std::string kFindTurbostat =
    "\nTS=\"$(command -v turbostat 2>/dev/null || true)\";\nif [ -z \"$TS\" ]; then TS=\"$(ls -1 "
    "/usr/lib/linux-tools/*/turbostat 2>/dev/null | head -n1)\"; fi;\necho -n \"$TS\"\n";
inline std::string turbostat(const std::string& quotedPath, bool sudo) {
  return std::string(sudo ? "timeout 4 sudo -n " : "timeout 4 ") + quotedPath +
         " --quiet --show PkgWatt --interval 1 -n 2 2>/dev/null";
}
inline const std::string kSensorsK10 =
    "LC_ALL=C sensors 2>/dev/null | sed -n '/^k10temp/,/^$/p' | grep -iE 'ppt|power' | grep -Eo "
    "'[0-9]+(\\.[0-9]+)?' | head -1";
inline const std::string kSensorsZen =
    "LC_ALL=C sensors 2>/dev/null | sed -n '/^zenpower/,/^$/p' | awk -F: '$1 ~ /^SVI2_P_/ && $2 ~ "
    "/^[ \\t]*\\+?[0-9.]+[ \\t]*W/ {w+=$2+0; n++} END {if (n) printf \"%.2f\\n\", w}'";
inline const std::string kSensorsCore =
    "LC_ALL=C sensors 2>/dev/null | sed -n '/^coretemp/,/^$/p' | grep -i 'Package power' | grep "
    "-Eo '[0-9]+(\\.[0-9]+)?' | head -1";
inline const std::string kFindRAPL =
    "\nfor d in /sys/class/powercap/*; do\n  [ -f \"$d/energy_uj\" ] && echo \"$d\" && "
    "break\ndone\n";
inline std::string raplRead(const std::string& quotedZone) {
  return "cat " + quotedZone + "/energy_uj 2>/dev/null";
}

inline const std::string kRanking = "ps -eo pid=,ppid=,etimes=,comm:50=,%cpu=";
inline std::string pidLookup(const std::string& quotedName) {
  return "pid=$(ps -C " + quotedName +
         " -o pid= 2>/dev/null | head -n1); if [ -z \"$pid\" ]; then pid=$(pgrep -f -- " +
         quotedName + " 2>/dev/null | head -n1); fi; echo -n \"$pid\"";
}
inline std::string age(const std::string& pid) {
  return "ps -o etimes= -p " + pid;
}

}  // namespace kolv::testing::cpu
