#include "agentupdate/launch.h"

#include <unistd.h>

#include <atomic>

#include "agentupdate/bin_path.h"
#include "agentupdate/download.h"
#include "agentupdate/infrastructure.h"
#include "agentupdate/schedule.h"
#include "agentupdate/trusted_keys.h"
#include "agentupdate/update_files.h"
#include "agentupdate/update_log.h"
#include "agentupdate/update_request.h"
#include "agentupdate/update_signature.h"
#include "wire/url.h"

namespace kolv::agentupdate {
namespace {

std::atomic<bool> updateUnderWay{false};

// Holds the process-wide "update under way" flag for one update.
class UpdateSlot {
 public:
  UpdateSlot() : held_(!updateUnderWay.exchange(true)) {}
  ~UpdateSlot() {
    if (held_) updateUnderWay.store(false);
  }
  UpdateSlot(const UpdateSlot&) = delete;
  UpdateSlot& operator=(const UpdateSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

void removePath(const std::string& path) {
  ::unlink(path.c_str());
}

// With trusted keys, the build at downloadURL must come with "<downloadURL>.sig", a signature by
// one of them over the build's name and the digest the download is then held to. Checked before
// anything is fetched or written, so a refused update leaves nothing behind. *keyIndex is the
// signing key.
Error checkSignature(const TrustedKeys& trust, const std::string& downloadURL,
                     const std::string& expectedSHA, const std::string& binaryName,
                     size_t* keyIndex) {
  if (trust.error) return trust.error;
  const SmallFile sig = fetchSmallFile(downloadURL + ".sig", kMaxSignatureFileSize);
  if (sig.error) return "update signature: " + *sig.error;
  if (sig.status == 404 || sig.status == 410) return "update signature missing";
  if (sig.status != 200) return "update signature: download HTTP " + std::to_string(sig.status);
  return verifyBuildSignature(trust.keys, sig.body, binaryName, expectedSHA, keyIndex);
}

}  // namespace

LaunchResult LaunchDetached(const executil::Host& host, const std::string& downloadURL,
                            const std::string& expectedSHA, const std::string& binaryName) {
  LaunchResult out;
  UpdateSlot slot;
  if (!slot.held()) {
    out.error = "another agent update is already in progress";
    return out;
  }

  const std::string binPath = resolveBinPath();
  const std::string url = wire::redactURL(downloadURL);
  appendLog(host, "=== KOLV agent update started ===");
  appendLog(host, "Download URL: " + url);

  const TrustedKeys trust = loadTrustedKeys(host);
  if (trust.required()) {
    size_t keyIndex = 0;
    if (Error err = checkSignature(trust, downloadURL, expectedSHA, binaryName, &keyIndex)) {
      appendLog(host, "Update refused: " + *err);
      out.error = std::move(err);
      return out;
    }
    appendLog(host, "Signature OK: trusted key " + std::to_string(keyIndex + 1) + " of " +
                        std::to_string(trust.keys.size()));
  }

  if (Error err = ensureUpdateInfrastructure(host)) {
    appendLog(host, "ensure infra failed: " + *err);
    out.error = std::move(err);
    return out;
  }

  const std::string newBinary = host.path(kNewBinaryPath);
  if (Error err = downloadBinary(downloadURL, newBinary, expectedSHA)) {
    appendLog(host, "Download failed: " + *err);
    removePath(newBinary);
    out.error = "download failed: " + *err;
    return out;
  }
  appendLog(host, "Download and SHA verify OK");

  if (Error err = writeUpdateEnv(host, binPath, expectedSHA)) {
    removePath(newBinary);
    out.error = std::move(err);
    return out;
  }

  if (Error err = scheduleInstall(host)) {
    removePath(newBinary);
    removePath(host.path(kEnvFilePath));
    removePath(host.path(kDigestFilePath));
    appendLog(host, "Schedule failed: " + *err);
    out.error = std::move(err);
    return out;
  }

  out.result = {
      {"stdout",
       "Бинарник скачан (" + binaryName + "). Установка запущена отдельным systemd/at job."},
      {"stderr", ""},
      {"updating", true},
      {"url", url},
      {"binPath", binPath},
      {"logPath", host.path(kLogPath)},
  };
  return out;
}

}  // namespace kolv::agentupdate
