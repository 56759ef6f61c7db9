// A libmodbus TCP server that serves a register mapping, one client at a time: the stack an
// integrator would otherwise use, measured beside ours.
#include <modbus/modbus.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", std::atoi(argv[1]));
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 4096, 0);
    for (int i = 0; i < 4096; ++i) map->tab_registers[i] = uint16_t(i * 7);
    int server = modbus_tcp_listen(ctx, 1);
    if (server < 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        if (modbus_tcp_accept(ctx, &server) < 0) break;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int rc = modbus_receive(ctx, query);
            if (rc > 0)
                modbus_reply(ctx, query, rc, map);
            else if (rc < 0)
                break;
        }
        close(modbus_get_socket(ctx));
    }
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}
