package WorkerTest;

# Bounded helpers for the worker tests.  Descriptors of a slot are read
# and written by number (POSIX::read/write, select on a bit vector), never
# through a Perl handle: a handle opened on a slot's descriptor would close
# it when it goes away, under the pool's feet.

use strict;
use warnings;
use Exporter 'import';
use POSIX ();
use Time::HiRes ();

our @EXPORT_OK = qw(readable read_some read_until read_to_eof send_line fd_open echo_bytes
                    @SLOT_FIELDS slot_fields);

# The fields of a pool's slot, and their values in slot $i of pool $p.
our @SLOT_FIELDS = qw(pid used rfd wfd efd);
sub slot_fields { my ($p, $i) = @_; return [ map { $p->$_($i) } @SLOT_FIELDS ] }

# True when fd becomes readable (data or end-of-file) within $secs.
sub readable {
    my ($fd, $secs) = @_;
    my $rin = '';
    vec($rin, $fd, 1) = 1;
    my $n = select(my $rout = $rin, undef, undef, $secs);
    return $n > 0;
}

# One read of what is there, waiting at most $secs: the bytes, '' at
# end-of-file, undef on timeout.
sub read_some {
    my ($fd, $secs) = @_;
    return undef unless readable($fd, $secs);
    my $got = POSIX::read($fd, my $buf, 65536);
    return defined $got ? ($got ? $buf : '') : undef;
}

# Reads until the data matches $re or end-of-file, within $secs overall.
# Returns (data, reached_eof).
sub read_until {
    my ($fd, $re, $secs) = @_;
    my $deadline = Time::HiRes::time() + $secs;
    my $data = '';
    while ((my $left = $deadline - Time::HiRes::time()) > 0) {
        my $chunk = read_some($fd, $left);
        last unless defined $chunk;
        return ($data, 1) if $chunk eq '';
        $data .= $chunk;
        return ($data, 0) if defined $re && $data =~ $re;
    }
    return ($data, 0);
}

sub read_to_eof { my ($fd, $secs) = @_; return read_until($fd, undef, $secs) }

sub send_line {
    my ($fd, $line) = @_;
    my $n = POSIX::write($fd, $line, length $line);
    return defined $n && $n == length $line;
}

sub fd_open { my ($fd) = @_; return -e "/proc/self/fd/$fd" }

# A worker's function: writes back every byte it reads until end of input,
# then leaves without Perl's END processing (which is the parent's); a
# write that fails ends it with status 3.
sub echo_bytes {
    while (1) {
        my $n = sysread(STDIN, my $buf, 65536);
        POSIX::_exit(0) unless $n;
        my $off = 0;
        while ($off < $n) {
            my $w = syswrite(STDOUT, $buf, $n - $off, $off);
            POSIX::_exit(3) unless defined $w;
            $off += $w;
        }
    }
}

1;
