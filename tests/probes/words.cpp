/* Library calls whose words show how each argument is widened on its way to
 * the trap. Nothing here uses a result. */
#include <stdint.h>

#include "fcntl.h"
#include "libsystem/syscall.h"
#include "unistd.h"

int main()
{
    close(-1);
    lseek(3, -5, 0);
    /* Colours with bits above 0xRRGGBB: they must arrive as they are. */
    put_string((char *)"x", 0x1ff00ff00, 0xff000000000000ff);
    /* Each argument distinct, so a word in the wrong register shows. */
    syscall_invoke(0x7e, 0xa0a0a0a0a0a0a0a0, 0xa1a1a1a1a1a1a1a1, 0xa2a2a2a2a2a2a2a2,
                   0xa3a3a3a3a3a3a3a3, 0xa4a4a4a4a4a4a4a4, 0xa5a5a5a5a5a5a5a5,
                   0xa6a6a6a6a6a6a6a6, 0xa7a7a7a7a7a7a7a7);
    for (;;)
        ;
}
