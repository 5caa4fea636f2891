#include "platform_win32/child_output.h"

#include "win32_util.h"

#include <algorithm>

namespace win32 {

namespace {

// Each "NAME=value" ends in a NUL, the block in one more.
std::wstring environmentBlock(const std::vector<std::u16string>& environment)
{
    std::wstring block;
    for (const std::u16string& entry : environment) {
        if (entry.empty() || entry.find(u'\0') != std::u16string::npos)
            continue;
        block += detail::wide(entry);
        block += L'\0';
    }
    if (block.empty())
        block += L'\0';
    block += L'\0';
    return block;
}

class AttributeList {
public:
    explicit AttributeList(HANDLE* inherited)
    {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        m_buffer.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_buffer.data());
        if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size))
            return;
        m_initialised = true;
        m_ready
            = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(HANDLE), nullptr, nullptr) != FALSE;
    }
    ~AttributeList()
    {
        if (m_initialised)
            ::DeleteProcThreadAttributeList(list());
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    bool ready() const { return m_ready; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_buffer.data()); }

private:
    std::vector<std::uint8_t> m_buffer;
    bool m_initialised = false;
    bool m_ready = false;
};

void endChild(HANDLE process)
{
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 1000);
}

} // namespace

std::optional<std::string> runCapturingOutput(const std::u16string& application, const std::u16string& commandLine,
    const std::vector<std::u16string>& environment, OutputLimits limits)
{
    SECURITY_ATTRIBUTES inheritable { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
        return std::nullopt;
    detail::ScopedHandle reader(readEnd);
    detail::ScopedHandle writer(writeEnd);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    HANDLE inherited = writeEnd;
    AttributeList attributes(&inherited);
    if (!attributes.ready())
        return std::nullopt;
    STARTUPINFOEXW startup {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = writeEnd;
    startup.StartupInfo.hStdError = writeEnd;
    startup.StartupInfo.hStdInput = nullptr;
    startup.lpAttributeList = attributes.list();

    const std::wstring program = detail::wide(application);
    std::wstring line = detail::wide(commandLine);
    std::wstring block = environmentBlock(environment);
    PROCESS_INFORMATION child {};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(), nullptr, &startup.StartupInfo,
            &child))
        return std::nullopt;
    detail::ScopedHandle process(child.hProcess);
    detail::ScopedHandle thread(child.hThread);
    writer.reset(); // the pipe breaks once the child's copy of the write end closes

    // The pipe is only peeked at, never read blocking: a child that neither writes nor ends
    // must not hold this thread past the wait limit.
    const ULONGLONG deadline = ::GetTickCount64() + limits.waitMs;
    std::string output;
    bool ended = false;
    char chunk[4096];
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr))
            break; // broken: drained, and no writer is left
        if (available > 0) {
            DWORD read = 0;
            const std::size_t room = limits.outputBytes - output.size();
            const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>({ available, sizeof(chunk), room }));
            if (!::ReadFile(readEnd, chunk, wanted, &read, nullptr) || read == 0)
                break;
            output.append(chunk, read);
            if (output.size() >= limits.outputBytes)
                break;
            continue;
        }
        if (ended)
            break;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) {
            endChild(process.get());
            return std::nullopt;
        }
        ended = ::WaitForSingleObject(process.get(), static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 10))) == WAIT_OBJECT_0;
    }
    if (output.size() >= limits.outputBytes) {
        // The rest is not wanted.
        if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0)
            endChild(process.get());
        return output;
    }
    // The output is complete; the child still has to end within the limit.
    const ULONGLONG now = ::GetTickCount64();
    if (::WaitForSingleObject(process.get(), now >= deadline ? 0 : static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) {
        endChild(process.get());
        return std::nullopt;
    }
    return output;
}

} // namespace win32
