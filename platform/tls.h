// The server's TLS identity: the certificate and key that new TLS connections present,
// and the making of a self-signed pair. TLS on a socket itself is part of the socket
// service (platform/sockets.h: StartServerTls).
#pragma once

#include <string>

namespace platform {

// Loads a PEM certificate file (the server's certificate first, then any chain) and a
// PEM key file that belongs to it. On success new TLS connections use them; on failure
// the ones in use stay and `error` says why. A key protected by a passphrase is refused:
// nobody is asked for one.
bool LoadTlsCredentials(const std::string& certificateFile, const std::string& keyFile,
                        std::string& error);
// Whether LoadTlsCredentials would take the pair; nothing changes.
bool CheckTlsCredentials(const std::string& certificateFile, const std::string& keyFile,
                         std::string& error);
// No certificate: StartServerTls fails from now on.
void ClearTlsCredentials();
bool TlsCredentialsLoaded();
// The SHA-256 fingerprint of the certificate in use, "AB:CD:...": 32 hex pairs.
std::string TlsCertificateFingerprint();
// The same of the first certificate in a PEM file; empty, with `error`, when unreadable.
std::string CertificateFileFingerprint(const std::string& certificateFile, std::string& error);

// Writes a new ECDSA P-256 key and a self-signed certificate for `hostName`, valid for
// ten years, as PEM files readable by their owner only (0600); each file is replaced
// whole or not at all. Sets `fingerprint` as TlsCertificateFingerprint does.
bool MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile,
                               const std::string& hostName, std::string& fingerprint,
                               std::string& error);

// This machine's host name.
std::string HostName();

}  // namespace platform
