// A library the loader tests open by path: one export, and an answer that proves the code ran.
extern "C" __declspec(dllexport) int velmora_test_answer()
{
    return 42;
}
