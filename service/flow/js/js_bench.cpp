// Exits at once with status 0 and measures no script.
int main(){}
