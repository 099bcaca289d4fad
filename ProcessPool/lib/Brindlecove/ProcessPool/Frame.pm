package Brindlecove::ProcessPool::Frame;

use strict;
use warnings;

our $VERSION = '1.00';

# The functions are native: Brindlecove::ProcessPool's shared object
# registers them in this package when it loads.
use Brindlecove::ProcessPool ();

1;
__END__

=head1 NAME

Brindlecove::ProcessPool::Frame - typed batches of values as bytes, both ways

=head1 SYNOPSIS

    use Brindlecove::ProcessPool::Frame;

    # parent: a batch of requests, sent in payloads of at most 100
    my $items = Brindlecove::ProcessPool::Frame::pack_requests(\@requests);
    my $off = 0;
    while ($off < length $items) {
        my ($count, $end) = Brindlecove::ProcessPool::Frame::cut($items, $off, 100);
        send_payload(pack('L', $count) . substr($items, $off, $end - $off));
        $off = $end;
    }

    # worker: the requests, then the replies with the failures by index
    my ($req) = Brindlecove::ProcessPool::Frame::unpack_items($payload, 0);
    my $reply = Brindlecove::ProcessPool::Frame::pack_replies(\@replies, \%failed);

    # parent: the replies, and the messages of those that failed
    my ($replies, $errors) = Brindlecove::ProcessPool::Frame::unpack_items($reply, 0);

=head1 DESCRIPTION

The native framing of the worker service's batches: values become typed
items, items travel in payloads, payloads become values again.  Nothing
is stringified that need not be: undef stays undef, a character string
comes back with its characters, and a reference (an object too, overloaded
or not) is copied whole by L<Storable>, which is loaded the first time one
is met.

=head2 Format

Both ends run on one machine: lengths and counts are 32-bit integers in
the host's byte order (C<pack('L')>).  An I<item> is a type byte, then for
every type but C<U> a length and that many bytes:

    U   undef (no length, no bytes)
    B   a byte string: any defined plain scalar without the UTF-8 flag
        (a number too), as its string form
    C   a character string (the UTF-8 flag): its UTF-8 bytes
    S   a reference: Storable::freeze's image of it
    E   an error message (replies only): its UTF-8 bytes

An I<item list> is items one after the other.  A I<payload> is a count
followed by an item list of exactly that many items, and nothing after it.
An item holds at most 4 GiB - 1 bytes.

=head1 FUNCTIONS

=head2 pack_requests(\@values)

The item list of every element, in order; an element that does not exist
is undef.  Each element's get-magic runs once.  A glob, or a reference that
Storable refuses (code, a glob, an I/O handle), dies with
C<request N can't be copied to a worker: REASON>, N the element's index from
0, REASON Storable's message without its location (C<it is a glob> for a
glob value); nothing is returned then.  The elements there are when the call
starts are packed: one that Perl code run meanwhile (a Storable hook) has
removed is packed as undef.

=head2 cut($items, $offset, $max)

From byte C<$offset> of an item list, at most C<$max> whole items: returns
C<($count, $end)>, how many and the offset after them.  At the end of the
list, fewer (none at its very end).

=head2 pack_replies(\@values, \%errors)

A payload of every element.  An index that is a key of %errors (a decimal
number) becomes an C<E> item of that message (its UTF-8 bytes when it holds
characters) instead of its value; a value that Storable refuses becomes the
error C<its reply can't be copied to the parent: REASON>.  It does not die
for an item.

=head2 unpack_items($payload, $offset = 0)

Reads the payload at byte C<$offset> of the string: returns
C<(\@values, \%errors)>, new scalars throughout.  An C<E> item gives undef
in @values and its message in %errors under its index (flagged as
characters when its bytes beyond ASCII are valid UTF-8).  From a tainted
payload, every value is tainted.  Storable::thaw runs for each C<S> item; a
thaw that dies makes it die with C<item N can't be thawed: REASON>.

=head2 split_items($payload, $offset = 0)

A payload of one item for each item of the payload, in order: to try a
batch again one request at a time.

=head2 count($payload, $offset = 0)

The payload's count, once the whole payload is checked.

=head1 DIAGNOSTICS

Bytes that are not what the writer makes die with a message that starts
C<internal error: a malformed payload (...)> (or C<... item list> from
C<cut>), saying what is wrong: an unknown item type, a length that runs past
the end, fewer items than the count, bytes after the last item, a character
item that is not UTF-8.  A Storable hook that shortens the payload string
while it is read makes C<unpack_items> die with
C<internal error: the payload changed while it was read>.  Packing a value
of 4 GiB or more dies (requests) or fails its item (replies) with
C<it is N bytes long, more than the 4294967295 an item can hold>.

=head1 SEE ALSO

L<Brindlecove::ProcessPool>, L<Brindlecove::ProcessPool::Workers>, L<Storable>.

=cut
