/* main returns, which the kernel never expects. */
int main()
{
    return 0;
}
