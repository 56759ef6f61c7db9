// A shared library that loads but has none of the driver's exports: a file the tool must refuse
// as a driver.
int TalvekNotADriver() {
    return 0;
}
