// aedes on a free loopback port, for the suites: it says "listening PORT" on standard output
// once it accepts connections, and ends with SIGTERM or when its standard input closes (the
// test that started it has gone).
'use strict'
const net = require('net')
const aedes = require('aedes')()

const server = net.createServer(aedes.handle)
server.listen(0, '127.0.0.1', () => {
  process.stdout.write('listening ' + server.address().port + '\n')
})
const end = () => server.close(() => aedes.close(() => process.exit(0)))
process.on('SIGTERM', end)
process.stdin.on('end', end)
process.stdin.resume()
