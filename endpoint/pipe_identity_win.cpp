// SPDX-License-Identifier: MIT
#include "pipe_identity.h"

#include <QObject>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <sddl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervalo::endpoint {

namespace {

struct HandleCloser
{
    void operator()(HANDLE handle) const
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle adopt(HANDLE handle)
{
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

struct LocalFreer
{
    void operator()(void *memory) const { LocalFree(memory); }
};

// Must match what QLocalServer gives the instances it adds to the pipe.
constexpr DWORD kPipeTimeoutMs = 3000;

QString systemError(DWORD error)
{
    return qt_error_string(int(error));
}

std::wstring fullPipeName(const QString &pipeName)
{
    static const QString prefix = QStringLiteral("\\\\.\\pipe\\");
    return (pipeName.startsWith(prefix) ? pipeName : prefix + pipeName).toStdWString();
}

// The user a process runs as: its token's TOKEN_USER structure, which the SID lives in.
class ProcessUser
{
public:
    static std::optional<ProcessUser> of(HANDLE process, QString *fault)
    {
        HANDLE raw = nullptr;
        if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
            *fault = QStringLiteral("its access token cannot be read: %1")
                         .arg(systemError(GetLastError()));
            return std::nullopt;
        }
        const Handle token(raw);
        DWORD size = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        ProcessUser user;
        user.m_buffer.resize(size);
        if (size == 0 ||
            !GetTokenInformation(token.get(), TokenUser, user.m_buffer.data(), size, &size)) {
            *fault = QStringLiteral("its user cannot be read: %1").arg(systemError(GetLastError()));
            return std::nullopt;
        }
        return user;
    }

    PSID sid() const { return reinterpret_cast<const TOKEN_USER *>(m_buffer.data())->User.Sid; }

    QString text() const
    {
        wchar_t *text = nullptr;
        if (!ConvertSidToStringSidW(sid(), &text))
            return {};
        const std::unique_ptr<void, LocalFreer> keep(text);
        return QString::fromWCharArray(text);
    }

private:
    std::vector<BYTE> m_buffer;
};

struct OwnUser
{
    std::optional<ProcessUser> user;
    QString text;
    QString fault;
};

const OwnUser &ownUser()
{
    static const OwnUser own = [] {
        OwnUser result;
        QString why;
        result.user = ProcessUser::of(GetCurrentProcess(), &why);
        if (result.user)
            result.text = result.user->text();
        if (result.text.isEmpty()) {
            result.user.reset();
            result.fault = QStringLiteral("this program's user cannot be told: %1")
                               .arg(why.isEmpty() ? systemError(GetLastError()) : why);
        }
        return result;
    }();
    return own;
}

// The user of the process that serves the connected pipe `pipe` (a client handle).
std::optional<ProcessUser> serverUser(HANDLE pipe, QString *why)
{
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) {
        *why = QStringLiteral("the program serving it cannot be told: %1")
                   .arg(systemError(GetLastError()));
        return std::nullopt;
    }
    const Handle process = adopt(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        *why = QStringLiteral("the program serving it (process %1) cannot be looked at: %2")
                   .arg(pid)
                   .arg(systemError(GetLastError()));
        return std::nullopt;
    }
    QString fault;
    std::optional<ProcessUser> user = ProcessUser::of(process.get(), &fault);
    if (!user)
        *why = QStringLiteral("the program serving it (process %1): %2").arg(pid).arg(fault);
    return user;
}

// The pipe's first instance and this program's own connection to it, kept while it serves.
class PipeClaim : public QObject
{
public:
    PipeClaim(Handle server, Handle client, QObject *owner)
        : QObject(owner), m_server(std::move(server)), m_client(std::move(client))
    {
    }

private:
    Handle m_server;
    Handle m_client;
};

} // namespace

QString currentUserSid(QString *fault)
{
    const OwnUser &own = ownUser();
    if (fault)
        *fault = own.fault;
    return own.text;
}

bool claimPipeName(const QString &pipeName, QObject *owner, QString *fault)
{
    const std::wstring name = fullPipeName(pipeName);
    const QString shown = QString::fromStdWString(name);
    const auto fail = [&](const QString &why) {
        if (fault)
            *fault = QStringLiteral("%1: %2").arg(shown, why);
        return false;
    };
    const OwnUser &own = ownUser();
    if (!own.user)
        return fail(own.fault);

    // QLocalServer cannot be asked for any of this: the security descriptor and the remote-client
    // mode are the pipe's, set by its first instance only, and its own instances never demand to
    // be the first. So this instance comes first, and the ones QLocalServer adds inherit all of
    // it. The owner and the one entry are this user's SID; nobody else may connect or add an
    // instance.
    const std::wstring sddl = QStringLiteral("O:%1D:P(A;;FA;;;%1)").arg(own.text).toStdWString();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return fail(
            QStringLiteral("its access list cannot be made: %1").arg(systemError(GetLastError())));
    }
    const std::unique_ptr<void, LocalFreer> keepDescriptor(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    Handle server = adopt(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 0, 0, kPipeTimeoutMs, &attributes));
    if (!server) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            return fail(QStringLiteral("the name is taken by another program"));
        return fail(QStringLiteral("cannot be made: %1").arg(systemError(error)));
    }
    // Where the first-instance flag is not honoured (Wine), the count tells the same.
    DWORD instances = 0;
    if (!GetNamedPipeHandleStateW(server.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0))
        return fail(QStringLiteral("cannot be looked at: %1").arg(systemError(GetLastError())));
    if (instances != 1)
        return fail(QStringLiteral("the name is taken by another program"));

    // An instance nobody serves would take a client and never answer it: this program connects
    // to it itself. Should a client have come first, disconnecting it closes the instance to
    // everyone, as no ConnectNamedPipe follows.
    Handle client =
        adopt(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!client && !DisconnectNamedPipe(server.get())) {
        return fail(
            QStringLiteral("cannot be kept from clients: %1").arg(systemError(GetLastError())));
    }
    new PipeClaim(std::move(server), std::move(client), owner);
    return true;
}

QString pipeServerUser(qintptr pipe, QString *fault)
{
    QString why;
    const std::optional<ProcessUser> user = serverUser(reinterpret_cast<HANDLE>(pipe), &why);
    QString text;
    if (user) {
        text = user->text();
        if (text.isEmpty())
            why = QStringLiteral("the user of the program serving it cannot be written out");
    }
    if (fault)
        *fault = text.isEmpty() ? why : QString();
    return text;
}

bool isServedByCurrentUser(qintptr pipe, const QString &pipeName, QString *fault)
{
    const QString shown = QString::fromStdWString(fullPipeName(pipeName));
    const auto fail = [&](const QString &why) {
        if (fault)
            *fault = QStringLiteral("%1: %2; nothing was sent to it").arg(shown, why);
        return false;
    };
    const OwnUser &own = ownUser();
    if (!own.user)
        return fail(own.fault);
    QString why;
    const std::optional<ProcessUser> server = serverUser(reinterpret_cast<HANDLE>(pipe), &why);
    if (!server)
        return fail(why);
    if (!EqualSid(server->sid(), own.user->sid()))
        return fail(QStringLiteral("served by a program of another user (%1)").arg(server->text()));
    if (fault)
        fault->clear();
    return true;
}

} // namespace tervalo::endpoint
