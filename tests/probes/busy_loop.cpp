/* Runs for ever without reaching the kernel, yet never repeats its state,
 * so it is no idle loop. */
#include <stdint.h>

int main()
{
    volatile uint64_t steps = 0;
    for (;;)
        steps = steps + 1;
}
