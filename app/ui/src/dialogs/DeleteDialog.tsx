// Confirms removing the selected downloads, optionally with their files.
import { useState } from 'react';
import { fill, localDigits, type Translate } from '../i18n';
import { Check, Modal } from '../components/Modal';

/** How many of the downloads the dialog names; the rest are counted. */
export const NAMED = 3;

export interface DeleteDialogProps {
  t: Translate;
  /** The names of the downloads to remove, as the window shows them. */
  names: readonly string[];
  onCancel: () => void;
  /** Receives whether the files go from disk too; the owner removes the selection. */
  onConfirm: (deleteFile: boolean) => void;
}

export function DeleteDialog({ t, names, onCancel, onConfirm }: DeleteDialogProps) {
  const [deleteFile, setDeleteFile] = useState(false);
  const rest = names.length - NAMED;
  return (
    <Modal title={`${t('delete')} (${localDigits(names.length, t)})`} onClose={onCancel}>
      <p>{t('confirmDelete')}</p>
      <ul className="delete-names">
        {names.slice(0, NAMED).map((name, i) => (
          <li key={i} className="ellipsis" title={name}>
            {name}
          </li>
        ))}
      </ul>
      {rest > 0 && <p className="delete-more muted">{fill(t('deleteMore'), 'n', localDigits(rest, t))}</p>}
      <Check label={t('alsoDeleteFile')} checked={deleteFile} onChange={setDeleteFile} />
      <div className="buttons">
        <button className="btn ghost" onClick={onCancel}>
          {t('cancel')}
        </button>
        <button className="btn danger" onClick={() => onConfirm(deleteFile)}>
          {t('delete')}
        </button>
      </div>
    </Modal>
  );
}
