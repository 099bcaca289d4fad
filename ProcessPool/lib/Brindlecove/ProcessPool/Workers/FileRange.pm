package Brindlecove::ProcessPool::Workers::FileRange;

# A regular file that map_lines hands out as byte ranges, for the workers
# to read themselves: no input byte passes through the parent but the few
# it reads to find where records end.
#
# The workers were forked before the file was opened, so they open it
# again through /proc/PARENT/fd/N: the very file the parent holds, even
# renamed, unlinked or given as a handle only.  Each worker checks that
# what it opened is the same device and inode, and keeps it open for the
# next range.  A worker that can't read a range says so; the parent then
# reads that range itself and sends its bytes (materialize).

use strict;
use warnings;

use Errno ();
use Fcntl ();
use Brindlecove::ProcessPool::Workers::Error;
use Brindlecove::ProcessPool::Workers::Registry ();

our $VERSION = '1.00';

# How much the parent reads at a time to find a record's end.
use constant WINDOW => 4096;

# The file behind the handle $in as a source of ranges, or undef when the
# workers can't read it themselves: not a regular file, no descriptor, or
# no /proc to reopen it through.  Ranges start at the handle's position.
#
# A file with no blocks on disk is read as a stream: the files of /proc
# and /sys say they are regular but have no blocks, and their size is no
# measure of what they hold (0 for /proc/cpuinfo, 4096 for any file of
# /sys).  A file that is all holes, or empty, loses nothing by it.
sub open_source {
    my ($class, $in) = @_;
    my $fd = fileno($in);
    return undef unless defined $fd && $fd >= 0;
    my @st = stat $in;
    return undef unless @st && -f _ && $st[12];
    # A handle opened for writing only is read by nobody: sysread fails
    # on it (EBADF), and the workers, opening the file anew, mapped it all
    # the same.
    my $flags = fcntl($in, Fcntl::F_GETFL(), 0);
    return undef if !defined $flags || ($flags & Fcntl::O_ACCMODE()) == Fcntl::O_WRONLY();
    my $path = "/proc/$$/fd/$fd";
    # What a worker will do, tried here once: the same user opens the same
    # entry the same way.  The parent reads through this handle of its own,
    # whose offset is its own: the caller's handle moves only at the end,
    # and reading it on from there (see Lines) is never disturbed.
    open(my $rfh, '<:raw', $path) or return undef;
    my @pst = stat $rfh;
    return undef unless @pst && $pst[0] == $st[0] && $pst[1] == $st[1];
    # where the descriptor is: what reading the handle with sysread gives
    my $pos = sysseek($in, 0, 1);
    return undef unless defined $pos;
    # a worker replaced during the run does not inherit it
    Brindlecove::ProcessPool::Workers::Registry::own_fd(fileno $rfh);
    return bless { fh => $rfh, path => $path, dev => $st[0], ino => $st[1],
                   pos => $pos + 0, size => $st[7] }, $class;
}

sub DESTROY {
    my ($self) = @_;
    my $fd = $self->{fh} && fileno($self->{fh});
    Brindlecove::ProcessPool::Workers::Registry::disown_fd($fd) if defined $fd;
}

# The file's size now: a file that grows while it is mapped is mapped to
# the end it has when the ranges reach the size first seen.
sub refresh_size {
    my ($self) = @_;
    my @st = stat $self->{fh};
    $self->{size} = $st[7] if @st && $st[7] > $self->{size};
    return $self->{size};
}

# Where the first record ending at or after byte $at ends (the byte after
# its separator), or the file's size when no record ends there; and
# whether a separator ended it.
sub record_end {
    my ($self, $at, $sep) = @_;
    my $l = length $sep;
    # a record ends at $at when its separator starts $l bytes before
    my $from = $at - $l;
    $from = $self->{pos} if $from < $self->{pos};
    my $size = $self->{size};
    my $win = WINDOW;
    while ($from < $size) {
        my $buf = $self->read_bytes($from, $win);
        my $p = index($buf, $sep);
        return ($from + $p + $l, 1) if $p >= 0;
        last if length $buf < $win;
        # the separator may straddle two windows
        $from += length($buf) - $l + 1;
        $win *= 2 if $win < 1 << 20;
    }
    return ($size, 0);
}

# Up to $len bytes from $off, read by the parent; dies with an input error.
sub read_bytes {
    my ($self, $off, $len) = @_;
    my $buf = '';
    my $err = read_at($self->{fh}, \$buf, $off, $len);
    die Brindlecove::ProcessPool::Workers::Error->new('read input', $err) if defined $err;
    return $buf;
}

# Reads $len bytes of $fh from $off into $$buf (replacing it), fewer only
# at the end of the file; returns undef, or the errno of a failure.
sub read_at {
    my ($fh, $buf, $off, $len) = @_;
    $$buf = '';
    defined sysseek($fh, $off, 0) or return $! + 0;
    while (length $$buf < $len) {
        my $n = sysread($fh, $$buf, $len - length $$buf, length $$buf);
        if (!defined $n) {
            next if $! == Errno::EINTR();
            return $! + 0;
        }
        last unless $n;
    }
    return undef;
}

# ------------------------------------------------------------ workers

# In a worker: replaces the range described at $$pr (path, device, inode,
# offset, length: Protocol::read_range's fields) by its bytes.  $cache
# keeps the file open from one range to the next.  Returns undef, or why
# the range could not be read.
sub read_in_worker {
    my ($pr, $cache, $path, $dev, $ino, $off, $len) = @_;
    my $fh = $cache->{fh};
    if (!$fh || $cache->{path} ne $path || $cache->{dev} != $dev || $cache->{ino} != $ino) {
        %$cache = ();
        open($fh, '<', $path) or return "can't open $path: $!";
        binmode $fh;
        my @st = stat $fh;
        return "$path is no longer the file being mapped"
            unless @st && $st[0] == $dev && $st[1] == $ino;
        %$cache = (fh => $fh, path => $path, dev => $dev, ino => $ino);
    }
    my $err = read_at($fh, $pr, $off, $len);
    return "can't read $path: " . do { local $! = $err; "$!" } if defined $err;
    return "$path ended before byte " . ($off + $len) if length $$pr < $len;
    return undef;
}

1;
