// The client's TLS, built by us rather than by libmosquitto so that (1) every file is checked at
// start with one line naming the file and the reason, (2) the broker's certificate is checked
// against the broker's name even though libmosquitto is handed a numeric address (the name was
// looked up off the loop, resolver.h), with that name also sent as SNI, and (3) a failed check
// says why (unknown CA, hostname mismatch, expired) instead of "A TLS error occurred.".
#pragma once

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace mqtt {

struct TlsFiles {
  std::string cafile, capath;     // both empty: the system's CAs
  std::string certfile, keyfile;  // the client's certificate and key, together or not at all
};

// "" when every file given is readable PEM of the right kind and the key matches the
// certificate, else one line naming the file and the reason.
std::string check_tls_files(const TlsFiles& files);

class TlsContext {
 public:
  // Throws std::runtime_error with the line of check_tls_files when a file is unusable.
  TlsContext(const TlsFiles& files, const std::string& host);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  // Why the last handshake's certificate check failed ("hostname mismatch"); "" when it did not.
  std::string verify_failure() const;
  void clear_failure();

  struct State;

 private:
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<State> state_;
};

}  // namespace mqtt
