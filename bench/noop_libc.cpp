// The cheapest process that starts the C library as hostkernel must: a
// static program whose main returns at once. Its cost over the bare no-op is
// glibc's own start-up (CPU feature and cache probing, TLS, tunables).
int main()
{
    return 0;
}
