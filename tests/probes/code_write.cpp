/* A store into the image's own code, which is mapped read-only. */
extern "C" char _text[];

int main()
{
    *(volatile char *)_text = 0;
    for (;;)
        ;
}
