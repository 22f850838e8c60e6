#include <stddef.h>
#include <stdint.h>

// The compiler may call these for block copies and clears even in freestanding code; with no C
// library, the program supplies them. String instructions keep them small, and keep the compiler
// from turning a loop here back into a call to itself.

extern "C" void* memcpy(void* destination, const void* source, size_t count)
{
    void* d = destination;
    asm volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(count) : : "memory");
    return destination;
}

extern "C" void* memmove(void* destination, const void* source, size_t count)
{
    if (destination <= source)
        return memcpy(destination, source, count);
    void* d = static_cast<uint8_t*>(destination) + count - 1;
    const void* s = static_cast<const uint8_t*>(source) + count - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    return destination;
}

extern "C" void* memset(void* destination, int value, size_t count)
{
    void* d = destination;
    asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(static_cast<uint8_t>(value)) : "memory");
    return destination;
}

extern "C" int memcmp(const void* left, const void* right, size_t count)
{
    const uint8_t* a = static_cast<const uint8_t*>(left);
    const uint8_t* b = static_cast<const uint8_t*>(right);
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}
