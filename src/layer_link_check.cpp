// Linked with one layer's whole archive and the layers it uses: it builds only when every
// function the layer calls is defined in the layer or below it.
int main() { return 0; }
